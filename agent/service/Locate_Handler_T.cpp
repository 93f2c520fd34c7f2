// The discovery endpoint's callbacks and checks. Every datagram is handled to completion on
// the reactor's thread. The adapter list and both files are kept between datagrams and
// checked for changes with each one (a pending kernel notice, one stat per file), so that a
// changed list or option takes effect with the next request without being read for every one.
#include "agent/service/Locate_Handler_T.h"

#include "agent/common/lib_intl.h"
#include "agent/service/datagram.h"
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
#include <sys/socket.h>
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

  /// The 32-bit number, first octet highest, of a dotted address text, read as the scan
  /// "%u.%u.%u.%u" reads it (white space and a sign allowed before each number, each taken
  /// to its last 8 bits); false when the text does not start with four numbers. By hand,
  /// because the scan costs more than the rest of a request's check of an adapter entry.
  bool dotted_to_number (const char *text, unsigned long &value)
  {
    const char *p = text;
    value = 0;
    for (int part = 0; part < 4; ++part)
      {
        if (part > 0 && *p++ != '.')
          return false;
        while (std::isspace (static_cast<unsigned char> (*p)))
          ++p;
        bool const negative = *p == '-';
        if (*p == '-' || *p == '+')
          ++p;
        if (*p < '0' || *p > '9')
          return false;
        unsigned number = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
          number = number * 10 + static_cast<unsigned> (*p - '0');
        if (negative)
          number = 0u - number;
        value = (value << 8) | (number & 0xFFul);
      }
    return true;
  }

  /// The requester's address as text ("a.b.c.d:port", as addr_to_string writes it), made
  /// only when a line needs it.
  class Peer_Text
  {
  public:
    explicit Peer_Text (const ACE_INET_Addr &peer) : peer_ (peer) {}
    const char *get ()
    {
      if (!made_)
        {
          peer_.addr_to_string (text_, sizeof text_, 1);
          made_ = true;
        }
      return text_;
    }

  private:
    const ACE_INET_Addr &peer_;
    char text_[LOCATE_ADDR_TEXT] = "";
    bool made_ = false;
  };

  /// A field read as a number: as strtoul with base 10 reads it, 0 when empty.
  [[maybe_unused]] unsigned field_number (const char *field)
  {
    return static_cast<unsigned> (std::strtoul (field, nullptr, 10));
  }
}

std::string locate_log_text (const char *text)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char *p = text; *p != '\0'; ++p)
    {
      unsigned char const c = static_cast<unsigned char> (*p);
      if (c < 0x20 || c >= 0x7F || c == '\\')
        {
          out += "\\x";
          out.push_back (hex[c >> 4]);
          out.push_back (hex[c & 0xF]);
        }
      else
        out.push_back (static_cast<char> (c));
    }
  return out;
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
  // One endpoint per interface when asked: it then hears that interface's broadcasts only.
  if (!bind_interface_.empty ()
      && ::setsockopt (socket_.get_handle (), SOL_SOCKET, SO_BINDTODEVICE,
                       bind_interface_.data (),
                       static_cast<socklen_t> (bind_interface_.size ())) != 0)
    {
      ACE_ERROR ((LM_ERROR, LOCATOR_TEXT ("Unable to bind locator to interface %s: %m\n"),
                  bind_interface_.c_str ()));
      socket_.close ();
      return -1;
    }
  // Replies leave from the address each request was sent to.
  if (locate_want_local_address (socket_) == -1)
    {
      ACE_ERROR ((LM_ERROR, "%p\n",
                  LOCATOR_TEXT ("Unable to learn the local address of requests for locator")));
      socket_.close ();
      return -1;
    }
  {
    // The port the system chose for port 0 too, known once instead of asked per datagram.
    ACE_INET_Addr bound;
    socket_.get_local_addr (bound);
    service_port_ = bound.get_port_number ();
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


/// A line about one request, translated and subject to the limit on such lines.
#define LOCATOR_REQUEST_DEBUG(priority, format, ...)                                    \
  do                                                                                     \
    {                                                                                    \
      if (ACE_Log_Msg::instance ()->log_priority_enabled (priority)                      \
          && this->request_line_allowed ())                                              \
        ACE_DEBUG ((priority, LOCATOR_TEXT (format), __VA_ARGS__));                      \
    }                                                                                    \
  while (0)

/// An error report about one request ("%p", "%m" read errno), subject to the same limit.
#define LOCATOR_REQUEST_ERROR(...)                                                       \
  do                                                                                     \
    {                                                                                    \
      if (this->request_line_allowed ())                                                 \
        ACE_ERROR ((LM_ERROR, __VA_ARGS__));                                             \
    }                                                                                    \
  while (0)

template <class BASE>
bool Locate_Handler_T<BASE>::request_line_allowed ()
{
  int const cause = errno;
  unsigned long held_back = 0;
  bool const allowed = request_lines_.allow (Locate_Clock::now (), held_back);
  if (held_back != 0)
    ACE_DEBUG ((LM_WARNING,
                LOCATOR_TEXT ("Held back %u log lines about requests (at most %u a second)\n"),
                static_cast<unsigned> (held_back), request_lines_.rate ()));
  errno = cause;
  return allowed;
}

namespace
{
  /// The requester's address in host order, first octet highest.
  std::uint32_t peer_number (const ACE_INET_Addr &peer)
  {
    return peer.get_ip_address ();
  }
}

template <class BASE>
bool Locate_Handler_T<BASE>::source_allowed (const ACE_INET_Addr &peer)
{
  std::uint16_t const port = peer.get_port_number ();
  const char *why = nullptr;
  if (port < 1024)
    why = "Dropped datagrams from %s: its source port is below 1024, an echo-style "
          "service's (noted once a minute)\n";
#if LOCATOR_FIRST_GENERATION
  else
    {
      if (port == service_port_)
        why = "Dropped datagrams from %s: its source port is the discovery port, another "
              "service's answer (noted once a minute)\n";
      else if (!sources_.take (peer_number (peer), port, Locate_Clock::now ()))
        why = "Dropped datagrams from %s: more than 8 at once or 4 a second "
              "(noted once a minute)\n";
    }
#endif
  if (why == nullptr)
    return true;
  // A note held back by the limit on log lines is due again with the next drop.
  Locate_Clock::time_point const now = Locate_Clock::now ();
  if (sources_.drop_note_due (peer_number (peer), port, now)
      && ACE_Log_Msg::instance ()->log_priority_enabled (LM_WARNING)
      && this->request_line_allowed ())
    {
      sources_.drop_noted (peer_number (peer), port, now);
      ACE_DEBUG ((LM_WARNING, LOCATOR_TEXT (why), Peer_Text (peer).get ()));
    }
  return false;
}

namespace
{
  /// Receives one datagram of at most 512 bytes, terminated. A longer one is a failure
  /// (EMSGSIZE), as the platform's receive reports it, rather than a request silently cut
  /// short. Returns the length, or -1.
  ssize_t receive_request (ACE_SOCK_Dgram &socket, char *buffer, ACE_INET_Addr &peer,
                           in_addr &local)
  {
    ssize_t n = locate_receive_from (socket, buffer, LOCATE_REQUEST_MAX, peer, local);
    if (n > LOCATE_REQUEST_MAX)
      {
        errno = EMSGSIZE;
        n = -1;
      }
    if (n >= 0)
      buffer[n] = '\0';
    return n;
  }
}

template <class BASE>
bool Locate_Handler_T<BASE>::receive_answerable (char *request, ACE_INET_Addr &peer,
                                                 in_addr &local)
{
  if (receive_request (socket_, request, peer, local) < 0)
    {
      LOCATOR_REQUEST_ERROR ("%p\n",
                             LOCATOR_TEXT ("Unable to receive request from broadcast peer"));
      return false;
    }
  return source_allowed (peer);
}

#if !LOCATOR_FIRST_GENERATION

template <class BASE>
int Locate_Handler_T<BASE>::handle_input (ACE_HANDLE)
{
  char request[LOCATE_REQUEST_MAX + 2];
  ACE_INET_Addr peer;
  in_addr local;
  // The second generation never answers a reply, so only echo-style services can loop.
  if (!receive_answerable (request, peer, local))
    return 0;

  if (!interface_allowed (peer_interface_kind (peer)))
    return 0;

  Peer_Text peer_text (peer);
  LOCATOR_REQUEST_DEBUG (LM_DEBUG, "recv from %s %s .\n", peer_text.get (),
                         locate_log_text (request).c_str ());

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
  LOCATOR_REQUEST_DEBUG (LM_DEBUG, "Peer(%s) broadcasts for hosts.\n", peer_text.get ());

  if (kind != 0)
    return 0;

  char reply[512];
  int const length = ACE_OS::snprintf (reply, sizeof reply, "%u,%u,%s", 1u, number, host_name_);
  LOCATOR_REQUEST_DEBUG (LM_DEBUG, "send to (%s) %s .\n", peer_text.get (),
                         locate_log_text (reply).c_str ());

  if (locate_send_from (socket_, reply, static_cast<size_t> (length), peer, local) < 0)
    LOCATOR_REQUEST_ERROR ("Unable to send reply to broadcast peer(%s): %m\n",
                           peer_text.get ());
  return 0;
}

#else  // the first generation answers every datagram with the bare host name

template <class BASE>
int Locate_Handler_T<BASE>::handle_input (ACE_HANDLE)
{
  char request[LOCATE_REQUEST_MAX + 2];
  ACE_INET_Addr peer;
  in_addr local;
  // Answering everything, it must not answer another service's answer, nor without end.
  if (!receive_answerable (request, peer, local))
    return 0;

  Peer_Text peer_text (peer);
  LOCATOR_REQUEST_DEBUG (LM_DEBUG, "Peer(%s) broadcasts for hosts.\n", peer_text.get ());

  if (locate_send_from (socket_, host_name_, std::strlen (host_name_), peer, local) < 0)
    LOCATOR_REQUEST_ERROR (LOCATOR_TEXT ("Unable to send reply to broadcast peer(%s): %m\n"),
                           peer_text.get ());
  return 0;
}

#endif

template <class BASE>
int Locate_Handler_T<BASE>::peer_interface_kind (const ACE_INET_Addr &peer)
{
  // The number that the address text reads as, taken without writing the text.
  unsigned long const requester = peer.get_ip_address ();

  std::shared_ptr<const agent_system::Adapter_List> const adapters
    = agent_system::load_adapter_list ();
  if (!adapters)
    return -1;

  for (const agent_system::Adapter &adapter : *adapters)
    for (const agent_system::Adapter_Address &entry : adapter.addresses)
      {
        unsigned long address = 0, mask = 0;
        if (!dotted_to_number (entry.address.c_str (), address)
            || !dotted_to_number (entry.mask.c_str (), mask))
          continue;
        if ((address & mask) != (requester & mask))
          continue;
        int const kind = adapter.description.find ("Wireless") != std::string::npos ? 1 : 0;
        if (ACE_Log_Msg::instance ()->log_priority_enabled (LM_DEBUG)
            && this->request_line_allowed ())
          ACE_DEBUG ((LM_DEBUG, "Local service ip is %s .\n", entry.address.c_str ()));
        return kind;
      }
  return -1;
}

template <class BASE>
void Locate_Handler_T<BASE>::note_file_state (const char *role, const std::string &path,
                                              const agent_system::Data_File &file,
                                              agent_system::File_State before)
{
  using agent_system::File_State;
  File_State const now = file.state ();
  // Appearing and disappearing are an administrator's ordinary work; the rest is news.
  bool const ordinary = (before == File_State::absent && now == File_State::readable)
                        || (before == File_State::readable && now == File_State::absent);
  if (ordinary)
    return;
  if (now == File_State::readable || now == File_State::absent)
    ACE_DEBUG ((LM_INFO, LOCATOR_TEXT ("%s %s %s again\n"), role, path.c_str (),
                agent_system::file_state_text (now)));
  else
    ACE_DEBUG ((LM_WARNING, LOCATOR_TEXT ("%s %s %s, so it is not used\n"), role,
                path.c_str (), agent_system::file_state_text (now)));
}

template <class BASE>
bool Locate_Handler_T<BASE>::interface_allowed (int kind)
{
  if (kind == -1)
    return true;

  std::string const path = agent_system::data_folder () + "/Login.ini";
  agent_system::File_State const before = options_file_.state ();
  if (options_file_.refresh (path))
    note_file_state ("Options file", path, options_file_, before);
  if (options_file_.generation () != options_generation_)
    {
      // Read again only when the file changed. Anything but a readable file gives the
      // defaults, as a missing one does.
      options_generation_ = options_file_.generation ();
      char ethernet[5];
      char wireless[5];
      agent_system::Profile_Key keys[] = {
        {"Ethernet", "TRUE", ethernet, sizeof ethernet},
        {"Wireless", "TRUE", wireless, sizeof wireless},
      };
      agent_system::profile_strings_from_bytes ("AGENT-OPTIONS", keys, 2, options_file_.bytes ());
      ethernet_enabled_ = std::strcmp (ethernet, "TRUE") == 0;
      wireless_enabled_ = std::strcmp (wireless, "TRUE") == 0;
    }
  if (kind == 0)
    return ethernet_enabled_;
  if (kind == 1)
    return wireless_enabled_;
  return false;
}

template <class BASE>
bool Locate_Handler_T<BASE>::computer_allowed (const char16_t *name)
{
  std::string const folder = agent_system::data_folder ();
  std::string const path = folder + "/ComputerACL.list";

  agent_system::File_State const before = acl_file_.state ();
  if (acl_file_.refresh (path))
    note_file_state ("Access list", path, acl_file_, before);
  if (acl_file_.state () == agent_system::File_State::absent)
    {
      // Only a missing list can mean that the folder is missing, and then it is made for
      // the administrator to put the list in.
      agent_system::create_folder (folder);
      return false;
    }
  if (acl_file_.state () != agent_system::File_State::readable)
    return false;
  if (acl_file_.generation () != acl_generation_)
    {
      acl_generation_ = acl_file_.generation ();
      acl_.assign (acl_file_.bytes ());
    }
  return acl_.lists (name);
}

template class Locate_Handler_T<ACE_Service_Object>;
