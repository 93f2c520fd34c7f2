// Test helpers for the discovery service (see support.h).
#include "support.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace agent_test
{
  // Provides the tests with objects that change process or thread state in their constructors and
  // put it back in their destructors, and with free functions for files, sockets and child
  // processes. The log capture hooks the calling thread's ACE log object, the program-data object
  // points an environment variable at a temporary folder, and the requester owns one socket
  // descriptor. Setting up a folder, a file or a requester throws std::runtime_error on failure,
  // while silence on a socket is an empty optional and the raw-socket and fork helpers report
  // failure in their return value. Both receive calls go through wait_readable first, so the
  // timeout bounds them.
  Log_Capture::Log_Capture ()
  {
    ACE_Log_Msg *log = ACE_Log_Msg::instance ();
    saved_flags_ = log->flags ();
    saved_callback_ = log->msg_callback (this);
    log->clr_flags (ACE_Log_Msg::STDERR);
    log->set_flags (ACE_Log_Msg::MSG_CALLBACK);
  }

  Log_Capture::~Log_Capture ()
  {
    ACE_Log_Msg *log = ACE_Log_Msg::instance ();
    log->msg_callback (saved_callback_);
    // set_flags only adds bits, so MSG_CALLBACK is cleared first; the saved flags then bring back
    // STDERR, and MSG_CALLBACK too, if they were set before the capture.
    log->clr_flags (ACE_Log_Msg::MSG_CALLBACK);
    log->set_flags (saved_flags_);
  }

  void Log_Capture::log (ACE_Log_Record &record)
  {
    ACE_Log_Msg *log = ACE_Log_Msg::instance ();
    // The status and source file are not read from the record but from this thread's log object,
    // so they have to be copied now, before the next log call replaces them. A null file name is
    // replaced because a std::string cannot be built from null.
    lines.push_back ({record.type (), record.msg_data (), log->op_status (),
                      log->file () != nullptr ? log->file () : ""});
  }

  std::vector<std::string> Log_Capture::texts () const
  {
    std::vector<std::string> out;
    for (const Log_Line &l : lines)
      out.push_back (l.text);
    return out;
  }

  Temp_Dir::Temp_Dir ()
  {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
    // `pattern` holds the real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path () / "agent-test-XXXXXX").string ();
    if (::mkdtemp (pattern.data ()) == nullptr)
      throw std::runtime_error ("mkdtemp failed");
    path_ = pattern;
  }

  Temp_Dir::~Temp_Dir ()
  {
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind.
    std::error_code ec;
    std::filesystem::remove_all (path_, ec);
  }

  Program_Data::Program_Data ()
  {
    // saved_ stays disengaged when the variable was not set, which is how the destructor knows to
    // unset it again.
    if (const char *old = std::getenv ("PROGRAMDATA"))
      saved_ = old;
    ::setenv ("PROGRAMDATA", dir_.path ().c_str (), 1);
  }

  // The variable is restored in the body, before the member dir_ is destroyed, so it does not
  // point at a removed folder.
  Program_Data::~Program_Data ()
  {
    if (saved_)
      ::setenv ("PROGRAMDATA", saved_->c_str (), 1);
    else
      ::unsetenv ("PROGRAMDATA");
  }

  void Program_Data::write_acl (const std::u16string &text) const
  {
    std::filesystem::create_directories (folder ());
    write_bytes (folder () / "ComputerACL.list", utf16le_bytes (text));
  }

  void Program_Data::write_login_ini (const std::string &text) const
  {
    std::filesystem::create_directories (folder ());
    write_bytes (folder () / "Login.ini", text);
  }

  void write_bytes (const std::filesystem::path &path, const std::string &bytes)
  {
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out.write (bytes.data (), static_cast<std::streamsize> (bytes.size ()));
    if (!out)
      throw std::runtime_error ("cannot write " + path.string ());
  }

  std::string utf16le_bytes (const std::u16string &text)
  {
    std::string out;
    for (char16_t c : text)
      {
        // Low byte first: u'L' becomes 4C 00 and U+FEFF becomes FF FE. No byte order mark is
        // added, so a caller who wants one puts it in the text.
        out.push_back (static_cast<char> (c & 0xFF));
        out.push_back (static_cast<char> (c >> 8));
      }
    return out;
  }

  Udp_Client::Udp_Client () : Udp_Client ("127.0.0.1", 0) {}

  Udp_Client::Udp_Client (const char *address, unsigned short port)
    : fd_ (::socket (AF_INET, SOCK_DGRAM, 0))
  {
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons (port);
    ::inet_pton (AF_INET, address, &a.sin_addr);
    if (fd_ < 0 || ::bind (fd_, reinterpret_cast<sockaddr *> (&a), sizeof a) != 0)
      {
        // The destructor does not run for an object whose constructor throws, so the descriptor
        // has to be closed here.
        if (fd_ >= 0)
          ::close (fd_);
        throw std::runtime_error ("cannot bind the requester");
      }
  }

  Udp_Client::~Udp_Client ()
  {
    ::close (fd_);
  }

  unsigned short Udp_Client::port () const
  {
    sockaddr_in a {};
    socklen_t len = sizeof a;
    ::getsockname (fd_, reinterpret_cast<sockaddr *> (&a), &len);
    return ntohs (a.sin_port);
  }

  void Udp_Client::send (unsigned short to_port, const std::string &bytes,
                         const char *to_address) const
  {
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons (to_port);
    ::inet_pton (AF_INET, to_address, &to.sin_addr);
    if (::sendto (fd_, bytes.data (), bytes.size (), 0, reinterpret_cast<sockaddr *> (&to),
                  sizeof to) != static_cast<ssize_t> (bytes.size ()))
      throw std::runtime_error ("sendto failed");
  }

  std::optional<std::string> Udp_Client::receive (int timeout_ms) const
  {
    if (!wait_readable (fd_, timeout_ms))
      return std::nullopt;
    char buffer[2048];
    ssize_t n = ::recv (fd_, buffer, sizeof buffer, 0);
    if (n < 0)
      return std::nullopt;
    // A datagram without payload gives an engaged, empty string, unlike the nullopt for a timeout;
    // one longer than the buffer is cut to 2048 bytes.
    return std::string (buffer, static_cast<std::size_t> (n));
  }

  std::optional<std::pair<std::string, std::string>> Udp_Client::receive_from (int timeout_ms) const
  {
    if (!wait_readable (fd_, timeout_ms))
      return std::nullopt;
    char buffer[2048];
    sockaddr_in from {};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom (fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *> (&from),
                            &len);
    if (n < 0)
      return std::nullopt;
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop (AF_INET, &from.sin_addr, text, sizeof text);
    return std::make_pair (std::string (buffer, static_cast<std::size_t> (n)), std::string (text));
  }

  bool send_spoofed (const char *from_address, unsigned short from_port,
                     const char *to_address, unsigned short to_port, const std::string &bytes)
  {
    int fd = ::socket (AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (fd < 0)
      return false;
    int on = 1;
    ::setsockopt (fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
    // An IPv4 header of 20 bytes and a UDP header of 8, in network order; a UDP checksum of
    // 0 means none, and the kernel fills in the header checksum and the packet id.
    std::string packet (28, '\0');
    // Writes the high byte first, which is network order: 10003 (0x2713) is stored as 27 13.
    auto put16 = [&] (std::size_t at, unsigned v) {
      packet[at] = static_cast<char> (v >> 8);
      packet[at + 1] = static_cast<char> (v & 0xFF);
    };
    in_addr from {}, to {};
    ::inet_pton (AF_INET, from_address, &from);
    ::inet_pton (AF_INET, to_address, &to);
    // Version 4 and a header length of 5 words of 4 bytes, the 20 bytes that put the UDP header at
    // offset 20.
    packet[0] = 0x45;
    // The IP length counts both headers and the UDP length at offset 24 only its own: 5 bytes of
    // payload give 33 and 13.
    put16 (2, static_cast<unsigned> (28 + bytes.size ()));
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    std::memcpy (&packet[12], &from, 4);
    std::memcpy (&packet[16], &to, 4);
    put16 (20, from_port);
    put16 (22, to_port);
    put16 (24, static_cast<unsigned> (8 + bytes.size ()));
    packet += bytes;
    sockaddr_in dest {};
    dest.sin_family = AF_INET;
    dest.sin_addr = to;
    bool const sent = ::sendto (fd, packet.data (), packet.size (), 0,
                                reinterpret_cast<sockaddr *> (&dest), sizeof dest)
                      == static_cast<ssize_t> (packet.size ());
    ::close (fd);
    return sent;
  }

  int exit_code_in_child (const std::function<int ()> &body)
  {
    pid_t const child = ::fork ();
    if (child < 0)
      return -1;
    // _exit ends the child without the exit handlers and stdio buffers it copied from the test
    // program. Only the low 8 bits of the result reach the parent, so 256 would arrive as 0.
    if (child == 0)
      ::_exit (body ());
    int status = 0;
    if (::waitpid (child, &status, 0) != child || !WIFEXITED (status))
      return -1;
    return WEXITSTATUS (status);
  }

  long resident_kib ()
  {
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
      if (line.rfind ("VmRSS:", 0) == 0)
        return std::strtol (line.c_str () + 6, nullptr, 10);
    return -1;
  }

  bool wait_readable (int fd, int timeout_ms)
  {
    pollfd p {fd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both count as not readable, and so does an event such as
    // POLLERR without POLLIN.
    return ::poll (&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
  }

  unsigned short free_udp_port ()
  {
    int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl (INADDR_ANY);
    ::bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname (fd, reinterpret_cast<sockaddr *> (&a), &len);
    ::close (fd);
    return ntohs (a.sin_port);
  }
}
