// The discovery endpoint: one UDP socket on the discovery port, registered with the reactor,
// and the checks that decide whether a discovery request is answered.
#ifndef AGENT_SERVICE_LOCATE_HANDLER_T_H
#define AGENT_SERVICE_LOCATE_HANDLER_T_H

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>

/// Capacities of the request's four fields (each buffer holds one more for its terminator).
enum
{
  LOCATE_KIND_CAPACITY = 4,
  LOCATE_NUMBER_CAPACITY = 4,
  LOCATE_TAG_CAPACITY = 15,
  LOCATE_NAME_CAPACITY = 24,
  LOCATE_REQUEST_MAX = 512,
  LOCATE_ADDR_TEXT = 29
};

/// The four comma-separated fields of a request, split by locate_split_request.
struct Locate_Request_Fields
{
  char kind[LOCATE_KIND_CAPACITY + 1];
  char number[LOCATE_NUMBER_CAPACITY + 1];
  char tag[LOCATE_TAG_CAPACITY + 1];
  char name[LOCATE_NAME_CAPACITY + 1];
};

static_assert (sizeof (Locate_Request_Fields) == 5 + 5 + 16 + 25,
               "four field buffers, each its capacity plus a terminator, without gaps");

/// Splits `text` as the scan "%[^,],%[^,],%[^,],%s" does: the first three fields run up to a
/// comma and must not be empty (the split stops at an empty one, later fields stay empty); the
/// fourth skips leading white space and runs up to the next. Returns false when a field is
/// longer than its capacity: such a request is refused rather than cut, because a cut name or
/// number would answer for a requester that never asked. The fields are cleared first.
bool locate_split_request (const char *text, Locate_Request_Fields &fields);

template <class BASE>
class Locate_Handler_T : public BASE
{
public:
  Locate_Handler_T ();
  ~Locate_Handler_T () override;

  /// Opens the endpoint on `local` and registers for reading; 0 or -1.
  int open (const ACE_INET_Addr &local);

  ACE_HANDLE get_handle () const override;
  int handle_input (ACE_HANDLE handle = ACE_INVALID_HANDLE) override;
  int handle_close (ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

protected:
  /// -1 when no local adapter shares a subnet with `peer`, 0 wired, 1 wireless.
  int peer_interface_kind (const ACE_INET_Addr &peer);

  /// Whether requests arriving over an interface of `kind` are answered (Login.ini).
  bool interface_allowed (int kind);

  /// Whether `name` occurs in the access list ComputerACL.list.
  bool computer_allowed (const char16_t *name);

  ACE_SOCK_Dgram socket_;
  char host_name_[16];
};

#endif
