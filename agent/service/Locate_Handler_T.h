// The discovery endpoint: one UDP socket on the discovery port, registered with the reactor,
// and the checks that decide whether a discovery request is answered. The access list and
// the options file are kept in memory and checked for changes with one stat per request.
#ifndef AGENT_SERVICE_LOCATE_HANDLER_T_H
#define AGENT_SERVICE_LOCATE_HANDLER_T_H

#include "agent/service/access_list.h"
#include "agent/service/request_limits.h"
#include "agent/system/data_file.h"

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>

#include <cstdint>
#include <string>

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

/// The largest access list and options file that are read; larger ones count as unreadable.
constexpr std::size_t locate_access_list_cap = 1024 * 1024;
constexpr std::size_t locate_options_cap = 64 * 1024;

/// Answers to one requester (address and port): a burst of this many, then so many a second.
constexpr unsigned locate_answer_burst = 8;
constexpr unsigned locate_answers_per_second = 4;

/// Log lines about requests written in one second at most.
constexpr unsigned locate_request_lines_per_second = 20;

/// `text` fit for a log line: control bytes, bytes from 0x80 up and the backslash written as
/// \xNN, so that a request can neither start a line of its own nor pass terminal escapes.
std::string locate_log_text (const char *text);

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

  /// Whether `name` stands whole in the access list ComputerACL.list.
  bool computer_allowed (const char16_t *name);

  /// Whether a datagram from `peer` may be answered at all: never one from a port below 1024
  /// (echo-style services), and in the first generation, which answers everything, never one
  /// from its own service port (another first-generation service answering) nor more than
  /// its bucket allows. A drop is logged at most once a minute per requester.
  bool source_allowed (const ACE_INET_Addr &peer);

  /// Receives the next request into `request` (LOCATE_REQUEST_MAX + 2 bytes), with its
  /// sender and the local address it was sent to; whether it may be answered at all. A
  /// failed receive is logged.
  bool receive_answerable (char *request, ACE_INET_Addr &peer, in_addr &local);

  /// Whether one more line about a request may be logged now (see Locate_Log_Limit); first
  /// logs how many were held back, when a new second begins. Leaves errno as it was.
  bool request_line_allowed ();

  /// A change of a data file's state, logged once when it happens.
  void note_file_state (const char *role, const std::string &path,
                        const agent_system::Data_File &file, agent_system::File_State before);

  ACE_SOCK_Dgram socket_;
  char host_name_[16];

  /// Set before open: the interface the endpoint is bound to, empty for all of them.
  std::string bind_interface_;
  /// The endpoint's own port, once open.
  std::uint16_t service_port_ = 0;

  agent_system::Data_File acl_file_ {locate_access_list_cap};
  Locate_Access_List acl_;
  std::uint64_t acl_generation_ = 0;

  agent_system::Data_File options_file_ {locate_options_cap};
  std::uint64_t options_generation_ = 0;
  bool ethernet_enabled_ = true;
  bool wireless_enabled_ = true;

  Locate_Source_Guard sources_ {locate_answer_burst, locate_answers_per_second};
  Locate_Log_Limit request_lines_ {locate_request_lines_per_second};
};

#endif
