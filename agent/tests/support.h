// Test helpers for the discovery service: capturing the lines it logs through ACE's logging
// object, a temporary data folder, UTF-16LE files, and a UDP requester on loopback.
#ifndef AGENT_TESTS_SUPPORT_H
#define AGENT_TESTS_SUPPORT_H

#include <ace/Log_Msg_Callback.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace agent_test
{
  struct Log_Line
  {
    unsigned long priority;
    std::string text;
    int status;        ///< the status recorded before the line (0, or -1 for error reports)
    std::string file;  ///< the source file recorded before the line
  };

  /// Diverts ACE's log lines of this thread from standard error into `lines` while it lives.
  class Log_Capture : public ACE_Log_Msg_Callback
  {
  public:
    Log_Capture ();
    ~Log_Capture () override;
    void log (ACE_Log_Record &record) override;
    std::vector<Log_Line> lines;
    std::vector<std::string> texts () const;

  private:
    unsigned long saved_flags_;
    ACE_Log_Msg_Callback *saved_callback_;
  };

  /// A fresh folder, removed with everything in it at the end.
  class Temp_Dir
  {
  public:
    Temp_Dir ();
    ~Temp_Dir ();
    const std::filesystem::path &path () const { return path_; }

  private:
    std::filesystem::path path_;
  };

  /// PROGRAMDATA pointed at a fresh folder for the life of the object.
  class Program_Data
  {
  public:
    Program_Data ();
    ~Program_Data ();
    std::filesystem::path folder () const { return dir_.path () / "Velto-Agent"; }
    /// Writes ComputerACL.list as UTF-16LE from UTF-8 text (creating the data folder).
    void write_acl (const std::u16string &text) const;
    void write_login_ini (const std::string &text) const;

  private:
    Temp_Dir dir_;
    std::optional<std::string> saved_;
  };

  void write_bytes (const std::filesystem::path &path, const std::string &bytes);
  std::string utf16le_bytes (const std::u16string &text);

  /// A requester: a UDP socket bound to 127.0.0.1 on a port of the system's choosing.
  class Udp_Client
  {
  public:
    Udp_Client ();
    /// Bound to `address` and `port` (0: of the system's choosing).
    Udp_Client (const char *address, unsigned short port);
    ~Udp_Client ();
    Udp_Client (const Udp_Client &) = delete;
    Udp_Client &operator= (const Udp_Client &) = delete;
    unsigned short port () const;
    void send (unsigned short to_port, const std::string &bytes,
               const char *to_address = "127.0.0.1") const;
    /// The next datagram within `timeout_ms`, or nothing.
    std::optional<std::string> receive (int timeout_ms) const;
    /// The next datagram within `timeout_ms` with the address it came from ("a.b.c.d").
    std::optional<std::pair<std::string, std::string>> receive_from (int timeout_ms) const;

  private:
    int fd_;
  };

  /// Sends one UDP datagram whose IP header claims `from_address`:`from_port`, through a raw
  /// socket; false when raw sockets are not allowed here (they need CAP_NET_RAW).
  bool send_spoofed (const char *from_address, unsigned short from_port,
                     const char *to_address, unsigned short to_port, const std::string &bytes);

  /// Runs `body` in a forked child (for namespaces of its own, which leave this process's
  /// alone) and returns the child's exit code: what `body` returned, or -1 when the child
  /// did not end by itself.
  int exit_code_in_child (const std::function<int ()> &body);

  /// The resident memory of this process, in KiB (from /proc/self/status).
  long resident_kib ();

  /// Whether `fd` becomes readable within `timeout_ms`.
  bool wait_readable (int fd, int timeout_ms);

  /// A UDP port that was free a moment ago.
  unsigned short free_udp_port ();
}

#endif
