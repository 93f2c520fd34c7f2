// The discovery endpoint's callbacks and checks. Every datagram is handled to completion on
// the reactor's thread; the adapter list and both files are read afresh for each one, so that
// a changed list or option takes effect with the next request.
#include "agent/service/Locate_Handler_T.h"

#include "agent/common/lib_intl.h"
#include "agent/system/adapter_list.h"
#include "agent/system/code_page.h"
#include "agent/system/data_folder.h"
#include "agent/system/host_name.h"
#include "agent/system/profile.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_fcntl.h>
#include <ace/OS_NS_stdio.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>
#include <ace/Service_Object.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#ifndef LOCATOR_FIRST_GENERATION
#  define LOCATOR_FIRST_GENERATION 0
#endif

namespace
{
  /// Copies the run of characters up to a stop character; false when it exceeds `capacity`.
  bool take_field (const char *&p, char *out, std::size_t capacity, bool stop_at_space)
  {
    std::size_t n = 0;
    while (p[n] != '\0' && (stop_at_space ? !std::isspace (static_cast<unsigned char> (p[n]))
                                          : p[n] != ','))
      ++n;
    if (n > capacity)
      return false;
    std::memcpy (out, p, n);
    out[n] = '\0';
    p += n;
    return true;
  }

  /// The 32-bit number, first octet highest, of a dotted address text; false when the text
  /// does not start with four numbers.
  bool dotted_to_number (const char *text, unsigned long &value)
  {
    unsigned a, b, c, d;
    if (std::sscanf (text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
      return false;
    value = ((a & 0xFFul) << 24) | ((b & 0xFFul) << 16) | ((c & 0xFFul) << 8) | (d & 0xFFul);
    return true;
  }

  /// Receives one datagram of at most 512 bytes. A longer one is a failure (EMSGSIZE), as
  /// the platform's receive reports it, rather than a request silently cut short. A failure
  /// is logged here, for both generations alike.
  ssize_t locate_receive (ACE_SOCK_Dgram &socket, char *buffer, ACE_INET_Addr &peer)
  {
    ssize_t n = socket.recv (buffer, LOCATE_REQUEST_MAX + 1, peer, 0);
    if (n > LOCATE_REQUEST_MAX)
      {
        errno = EMSGSIZE;
        n = -1;
      }
    if (n < 0)
      ACE_ERROR ((LM_ERROR, "%p\n",
                  LOCATOR_TEXT ("Unable to receive request from broadcast peer")));
    return n;
  }

  /// Code units that cannot belong to a name and so separate the entries of the access list:
  /// white space (a name ends at white space in the request), NUL and the byte-order mark.
  bool is_entry_separator (char16_t c)
  {
    return c == u'\0' || c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0xFEFF;
  }

  char16_t code_unit_at (const unsigned char *text, std::size_t at)
  {
    return static_cast<char16_t> (text[at] | (text[at + 1] << 8));
  }

  /// Whether the UTF-16LE bytes `text` (`size` of them, an odd last byte being no character)
  /// list `name` as a whole entry. The name is encoded to the file's byte order and searched
  /// among the bytes; a hit counts only on a character boundary and with a separator (or the
  /// start or end of the text) on both sides, so a name is never let through because it is
  /// part of a longer listed one.
  bool locate_find (const unsigned char *text, std::size_t size, const char16_t *name)
  {
    std::string encoded;
    for (const char16_t *c = name; *c != u'\0'; ++c)
      {
        encoded.push_back (static_cast<char> (*c & 0xFF));
        encoded.push_back (static_cast<char> (*c >> 8));
      }
    size &= ~static_cast<std::size_t> (1);
    if (encoded.empty () || encoded.size () > size)
      return false;
    for (std::size_t from = 0; from + encoded.size () <= size;)
      {
        auto const *hit = static_cast<const unsigned char *> (
          ::memmem (text + from, size - from, encoded.data (), encoded.size ()));
        if (hit == nullptr)
          return false;
        std::size_t const at = static_cast<std::size_t> (hit - text);
        std::size_t const end = at + encoded.size ();
        bool const whole = at % 2 == 0
          && (at == 0 || is_entry_separator (code_unit_at (text, at - 2)))
          && (end == size || is_entry_separator (code_unit_at (text, end)));
        if (whole)
          return true;
        from = at + 1;
      }
    return false;
  }

  /// A field read as a number: as strtoul with base 10 reads it, 0 when empty.
  [[maybe_unused]] unsigned field_number (const char *field)
  {
    return static_cast<unsigned> (std::strtoul (field, nullptr, 10));
  }
}

bool locate_split_request (const char *text, Locate_Request_Fields &fields)
{
  std::memset (&fields, 0, sizeof fields);
  const char *p = text;

  struct Step { char *out; std::size_t capacity; };
  const Step comma_fields[] = {
    {fields.kind, LOCATE_KIND_CAPACITY},
    {fields.number, LOCATE_NUMBER_CAPACITY},
    {fields.tag, LOCATE_TAG_CAPACITY},
  };
  for (const Step &step : comma_fields)
    {
      if (*p == ',' || *p == '\0')
        return true;  // an empty field ends the split; the later fields stay empty
      if (!take_field (p, step.out, step.capacity, false))
        return false;
      if (*p != ',')
        return true;  // the text ended early
      ++p;
    }
  while (*p != '\0' && std::isspace (static_cast<unsigned char> (*p)))
    ++p;
  return take_field (p, fields.name, LOCATE_NAME_CAPACITY, true);
}

template <class BASE>
Locate_Handler_T<BASE>::Locate_Handler_T ()
  : BASE (ACE_Reactor::instance ())
{
  if (agent_system::host_name (host_name_, sizeof host_name_) != 0)
    {
      unsigned long size = sizeof host_name_;
      if (!agent_system::computer_name (host_name_, &size))
        {
          // No name from either source: replies carry an empty name rather than whatever
          // the buffer held. errno keeps the cause.
          int const cause = errno;
          host_name_[0] = '\0';
          errno = cause;
        }
    }
  // gethostname does not promise a terminator when the name fills the buffer exactly.
  host_name_[sizeof host_name_ - 1] = '\0';
}

template <class BASE>
Locate_Handler_T<BASE>::~Locate_Handler_T ()
{
  this->Locate_Handler_T::handle_close (ACE_INVALID_HANDLE, ACE_Event_Handler::ALL_EVENTS_MASK);
}

template <class BASE>
int Locate_Handler_T<BASE>::open (const ACE_INET_Addr &local)
{
  if (socket_.open (local, PF_INET, 0, 0) == -1)
    {
      ACE_ERROR ((LM_ERROR, LOCATOR_TEXT ("Unable to open UDP port %d for locator: %m\n"),
                  static_cast<int> (local.get_port_number ())));
      return -1;
    }
  if (this->reactor ()->register_handler (this, ACE_Event_Handler::READ_MASK) == -1)
    {
      ACE_ERROR ((LM_ERROR, "%p\n", LOCATOR_TEXT ("Unable to register locator to the reactor")));
      return -1;
    }
  return 0;
}

template <class BASE>
ACE_HANDLE Locate_Handler_T<BASE>::get_handle () const
{
  return socket_.get_handle ();
}

template <class BASE>
int Locate_Handler_T<BASE>::handle_close (ACE_HANDLE, ACE_Reactor_Mask)
{
  if (this->reactor () == 0)
    return 0;
  this->reactor ()->remove_handler (this, ACE_Event_Handler::READ_MASK
                                              | ACE_Event_Handler::DONT_CALL);
  socket_.close ();
  this->reactor (0);
  return 0;
}

#if !LOCATOR_FIRST_GENERATION

template <class BASE>
int Locate_Handler_T<BASE>::handle_input (ACE_HANDLE)
{
  char request[LOCATE_REQUEST_MAX + 2];
  ACE_INET_Addr peer;
  ssize_t const received = locate_receive (socket_, request, peer);
  if (received < 0)
    return 0;

  if (!interface_allowed (peer_interface_kind (peer)))
    return 0;

  char peer_text[LOCATE_ADDR_TEXT] = "";
  peer.addr_to_string (peer_text, sizeof peer_text, 1);
  request[received] = '\0';

  LOCATOR_DEBUG (LM_DEBUG, "recv from %s %s .\n", peer_text, request);

  Locate_Request_Fields fields;
  if (!locate_split_request (request, fields))
    return 0;

  {
    std::u16string const name = agent_system::narrow_to_utf16 (fields.name);
    if (name.empty () || !computer_allowed (name.c_str ()))
      return 0;
  }

  unsigned const kind = field_number (fields.kind);
  unsigned const number = field_number (fields.number);
  LOCATOR_DEBUG (LM_DEBUG, "Peer(%s) broadcasts for hosts.\n", peer_text);

  if (kind != 0)
    return 0;

  char reply[512];
  int const length = ACE_OS::snprintf (reply, sizeof reply, "%u,%u,%s", 1u, number, host_name_);
  LOCATOR_DEBUG (LM_DEBUG, "send to (%s) %s .\n", peer_text, reply);

  if (socket_.send (reply, static_cast<size_t> (length), peer, 0) < 0)
    ACE_ERROR ((LM_ERROR, "Unable to send reply to broadcast peer(%s): %m\n", peer_text));
  return 0;
}

#else  // the first generation answers every datagram with the bare host name

template <class BASE>
int Locate_Handler_T<BASE>::handle_input (ACE_HANDLE)
{
  char request[LOCATE_REQUEST_MAX + 2];
  ACE_INET_Addr peer;
  ssize_t const received = locate_receive (socket_, request, peer);
  if (received < 0)
    return 0;
  request[received] = '\0';

  char peer_text[LOCATE_ADDR_TEXT] = "";
  peer.addr_to_string (peer_text, sizeof peer_text, 1);
  LOCATOR_DEBUG (LM_DEBUG, "Peer(%s) broadcasts for hosts.\n", peer_text);

  if (socket_.send (host_name_, std::strlen (host_name_), peer, 0) < 0)
    ACE_ERROR ((LM_ERROR, LOCATOR_TEXT ("Unable to send reply to broadcast peer(%s): %m\n"),
                peer_text));
  return 0;
}

#endif

template <class BASE>
int Locate_Handler_T<BASE>::peer_interface_kind (const ACE_INET_Addr &peer)
{
  char peer_text[LOCATE_ADDR_TEXT] = "";
  peer.addr_to_string (peer_text, sizeof peer_text, 1);
  unsigned long requester = 0;
  if (!dotted_to_number (peer_text, requester))
    return -1;

  std::unique_ptr<agent_system::Adapter_List> const adapters
    = agent_system::load_adapter_list ();
  if (!adapters)
    return -1;

  for (agent_system::Adapter &adapter : *adapters)
    for (const agent_system::Adapter_Address &entry : adapter.addresses)
      {
        unsigned long address = 0, mask = 0;
        if (!dotted_to_number (entry.address.c_str (), address)
            || !dotted_to_number (entry.mask.c_str (), mask))
          continue;
        if ((address & mask) != (requester & mask))
          continue;
        int const kind
          = agent_system::adapter_description (adapter).find ("Wireless") != std::string::npos
              ? 1 : 0;
        ACE_DEBUG ((LM_DEBUG, "Local service ip is %s .\n", entry.address.c_str ()));
        return kind;
      }
  return -1;
}

template <class BASE>
bool Locate_Handler_T<BASE>::interface_allowed (int kind)
{
  if (kind == -1)
    return true;

  std::string const path = agent_system::data_folder () + "/Login.ini";
  char ethernet[5];
  char wireless[5];
  agent_system::Profile_Key keys[] = {
    {"Ethernet", "TRUE", ethernet, sizeof ethernet},
    {"Wireless", "TRUE", wireless, sizeof wireless},
  };
  agent_system::profile_strings ("AGENT-OPTIONS", keys, 2, path.c_str ());
  if (kind == 0)
    return std::strcmp (ethernet, "TRUE") == 0;
  if (kind == 1)
    return std::strcmp (wireless, "TRUE") == 0;
  return false;
}

template <class BASE>
bool Locate_Handler_T<BASE>::computer_allowed (const char16_t *name)
{
  std::string const folder = agent_system::data_folder ();
  std::string const path = folder + "/ComputerACL.list";

  ACE_HANDLE const file = ACE_OS::open (path.c_str (), O_RDONLY);
  if (file == ACE_INVALID_HANDLE)
    {
      // A list that opens lives in a folder that exists; only a failed open can mean that the
      // folder is missing, and then it is made for the administrator to put the list in.
      agent_system::create_folder (folder);
      return false;
    }

  // A read of a regular file that returns less than asked has reached the end.
  std::size_t capacity = 65536;
  auto bytes = std::make_unique_for_overwrite<unsigned char[]> (capacity);
  std::size_t used = 0;
  bool readable = true;
  for (;;)
    {
      ssize_t const n = ACE_OS::read (file, bytes.get () + used, capacity - used);
      if (n < 0)
        readable = false;
      if (n <= 0)
        break;
      used += static_cast<std::size_t> (n);
      if (used < capacity)
        break;
      auto larger = std::make_unique_for_overwrite<unsigned char[]> (capacity * 2);
      std::memcpy (larger.get (), bytes.get (), used);
      bytes = std::move (larger);
      capacity *= 2;
    }
  ACE_OS::close (file);
  if (!readable)
    return false;

  return locate_find (bytes.get (), used, name);
}

template class Locate_Handler_T<ACE_Service_Object>;
