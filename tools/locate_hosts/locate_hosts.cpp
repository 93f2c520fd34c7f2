// locate-hosts: asks the discovery services on the local network who is there. It sends one
// discovery request to the broadcast address of every local interface (or to the addresses
// given), waits for the given time and lists every host that replied. With --sweep it asks
// every address of the subnets given instead, paced and with retries (sweep.cpp).
#include "reply.h"
#include "sweep.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <ifaddrs.h>
#include <iostream>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

using namespace locate_hosts;

namespace
{
  // Turns the command line into one request text and sends it by one of two paths. main fills an
  // Options, checks the name and the combination of options, and builds the request. With a sweep
  // list it hands the addresses and settings to run_sweep and returns that status. Otherwise it
  // sends the request through one UDP socket to the broadcast addresses or the given ones, gathers
  // replies on the same socket until a deadline, and prints them once the socket is closed.
  // Arguments are checked before a socket is opened, so a refused command sends nothing.
  struct Options
  {
    unsigned port = 10003;
    long timeout_ms = 1000;
    std::string name;
    unsigned number = 1;
    bool json = false;
    std::vector<std::string> addresses;
    std::vector<std::string> sweep;  ///< subnets and addresses to sweep, if any
    Sweep_Settings sweep_settings;
    // Set by --rate, --retries and --receive-buffer alone. Port, timeout, name and number serve
    // both paths, so they leave it false.
    bool sweep_tuned = false;        ///< a sweep's own option was given
  };

  void usage (std::FILE *to)
  {
    std::fputs (
      "usage: locate-hosts [options] [ADDRESS...]\n"
      "Sends a discovery request to the broadcast address of each local interface, or to\n"
      "the addresses given, and lists the hosts that reply: address, echoed number, name.\n"
      "  -p, --port PORT      discovery port (default 10003; first generation: 10001)\n"
      "  -t, --timeout MS     how long to wait for replies (default 1000, at most 60000);\n"
      "                       in a sweep, the wait before a silent address is asked again\n"
      "  -n, --name NAME      computer name to send (default: this machine's)\n"
      "  -s, --number N       number the hosts echo, 0 to 9999 (default 1)\n"
      "      --json           print the replies as a JSON array\n"
      "      --sweep LIST     ask every address of LIST, addresses and subnets (A.B.C.D/N,\n"
      "                       at most a /16) separated by commas, and report hosts found,\n"
      "                       duplicates and silent addresses; further ADDRESS... join it\n"
      "      --rate N         sweep: requests per second, 1 to 100000 (default 1000)\n"
      "      --retries N      sweep: requests again to a silent address, 0 to 10 (default 2)\n"
      "      --receive-buffer BYTES  sweep: receive buffer to ask for, 0 for the system's\n"
      "                       (default 1048576, at most 268435456)\n"
      "  -h, --help           this text\n"
      "      --version        the program's version\n"
      "Exit status: 0 when a host replied, 1 when none did, 2 on a usage or system error.\n",
      to);
  }

  /// This machine's computer name: the node name cut at the first dot and to 15 characters.
  std::string computer_name ()
  {
    struct utsname uts;
    if (::uname (&uts) != 0)
      return {};
    std::string n = uts.nodename;
    // Without a dot, find gives npos and the whole name stays. "line4-controller-a.plant" becomes
    // "line4-controller-a" here and "line4-controlle" after the cut to 15.
    n = n.substr (0, n.find ('.'));
    return n.substr (0, 15);
  }

  // One target for each distinct broadcast address. The list is empty both when the interfaces
  // cannot be read and when none qualifies; main refuses either with the same message.
  std::vector<sockaddr_in> broadcast_targets (unsigned port)
  {
    std::vector<sockaddr_in> out;
    ifaddrs *all = nullptr;
    if (::getifaddrs (&all) != 0)
      return out;
    for (ifaddrs *ifa = all; ifa != nullptr; ifa = ifa->ifa_next)
      {
        // An interface may be listed without an address, so the null test has to come before the
        // family is read.
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
          continue;
        // The flag decides whether ifa_broadaddr means a broadcast address at all: on a
        // point-to-point link the same storage holds the peer's address.
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0
            || (ifa->ifa_flags & IFF_BROADCAST) == 0 || ifa->ifa_broadaddr == nullptr)
          continue;
        // A copy, because freeifaddrs below releases the list this points into.
        sockaddr_in to = *reinterpret_cast<const sockaddr_in *> (ifa->ifa_broadaddr);
        to.sin_port = htons (static_cast<uint16_t> (port));
        bool seen = false;
        // Two local addresses in one subnet share a broadcast address; asking it twice would make
        // its hosts answer twice. The port is the same for all, so the address alone is compared.
        for (const sockaddr_in &t : out)
          seen = seen || t.sin_addr.s_addr == to.sin_addr.s_addr;
        if (!seen)
          out.push_back (to);
      }
    ::freeifaddrs (all);
    return out;
  }

  /// The sweep's options, numbered apart from the others.
  enum Sweep_Option { OPT_SWEEP = 1100, OPT_RATE, OPT_RETRIES, OPT_RECEIVE_BUFFER };

  /// A value of one of the sweep's number options; false, with the refusal written, when it
  /// is out of range or no number.
  bool parse_sweep_option (int option, const char *text, Sweep_Settings &settings)
  {
    unsigned long v = 0;
    switch (option)
      {
      case OPT_RATE:
        // parse_number accepts 0, so it is excluded here: run_sweep divides by the rate to get the
        // interval between requests.
        if (parse_number (text, 100000, v) && v > 0)
          {
            settings.rate = static_cast<unsigned> (v);
            return true;
          }
        std::fprintf (stderr, "locate-hosts: bad rate '%s' (1 to 100000 requests a second)\n", text);
        return false;
      case OPT_RETRIES:
        // 0 is valid and means that each address is asked once, with no second request.
        if (parse_number (text, 10, v))
          {
            settings.retries = static_cast<unsigned> (v);
            return true;
          }
        std::fprintf (stderr, "locate-hosts: bad retries '%s' (0 to 10)\n", text);
        return false;
      // Stands for OPT_RECEIVE_BUFFER, the last of the three options main passes in. Another sweep
      // option needs its own case, or it would be read as a buffer size.
      default:
        // 256 << 20 is 268435456, which still fits the int that the socket option takes.
        if (parse_number (text, 256ul << 20, v))
          {
            settings.receive_buffer = v;
            return true;
          }
        std::fprintf (stderr, "locate-hosts: bad receive buffer '%s' (0 to 268435456 bytes)\n",
                      text);
        return false;
      }
  }
}

int main (int argc, char *argv[])
{
  Options opt;
  // Long options without a letter start at 1000, above any character code, so they cannot collide
  // with 'p' or 'h' in the switch. The sweep's start at 1100 to stay clear of these.
  enum { OPT_JSON = 1000, OPT_VERSION };
  static const option longs[] = {
    {"port", required_argument, nullptr, 'p'},
    {"timeout", required_argument, nullptr, 't'},
    {"name", required_argument, nullptr, 'n'},
    {"number", required_argument, nullptr, 's'},
    {"json", no_argument, nullptr, OPT_JSON},
    {"sweep", required_argument, nullptr, OPT_SWEEP},
    {"rate", required_argument, nullptr, OPT_RATE},
    {"retries", required_argument, nullptr, OPT_RETRIES},
    {"receive-buffer", required_argument, nullptr, OPT_RECEIVE_BUFFER},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
  };
  // Tells an empty --name from a missing one: the empty one is refused below, and only the missing
  // one is replaced by the computer name.
  bool name_given = false;
  opterr = 0;  // the refusal below says what is wrong
  for (int c; (c = ::getopt_long (argc, argv, "p:t:n:s:h", longs, nullptr)) != -1;)
    {
      unsigned long v = 0;
      switch (c)
        {
        case 'p':
          // The upper bound keeps the later casts to uint16_t from cutting the port.
          if (!parse_number (optarg, 65535, v) || v == 0)
            {
              std::fprintf (stderr, "locate-hosts: bad port '%s'\n", optarg);
              return 2;
            }
          opt.port = static_cast<unsigned> (v);
          break;
        case 't':
          // 0 passes: a one-shot ask then sends, finds its deadline already reached and lists
          // nothing.
          if (!parse_number (optarg, 60000, v))
            {
              std::fprintf (stderr, "locate-hosts: bad timeout '%s'\n", optarg);
              return 2;
            }
          opt.timeout_ms = static_cast<long> (v);
          break;
        case 'n':
          opt.name = optarg;
          name_given = true;
          break;
        case 's':
          if (!parse_number (optarg, 9999, v))
            {
              std::fprintf (stderr, "locate-hosts: bad number '%s' (0 to 9999)\n", optarg);
              return 2;
            }
          opt.number = static_cast<unsigned> (v);
          break;
        case OPT_JSON:
          opt.json = true;
          break;
        // May be given more than once; each value is itself a comma-separated list, split later by
        // parse_sweep_targets.
        case OPT_SWEEP:
          opt.sweep.push_back (optarg);
          break;
        case OPT_RATE:
        case OPT_RETRIES:
        case OPT_RECEIVE_BUFFER:
          if (!parse_sweep_option (c, optarg, opt.sweep_settings))
            return 2;
          opt.sweep_tuned = true;
          break;
        case 'h':
          usage (stdout);
          return 0;
        case OPT_VERSION:
          // LOCATOR_VERSION is the project's version, given by the build.
          std::printf ("locate-hosts %s\n", LOCATOR_VERSION);
          return 0;
        default:
          // One line on what is wrong; the full usage is one --help away.
          std::fprintf (stderr, "locate-hosts: unknown option or missing value: '%s' (see --help)\n",
                        argv[optind - 1]);
          return 2;
        }
    }
  for (int i = optind; i < argc; ++i)
    opt.addresses.push_back (argv[i]);

  if (!name_given)
    opt.name = computer_name ();
  // The service reads the name up to the first white space and refuses one over 24 characters.
  bool name_ok = !opt.name.empty () && opt.name.size () <= 24;
  // The cast is needed because isspace is undefined for a negative char, which a byte above 127
  // can be.
  for (char c : opt.name)
    name_ok = name_ok && !std::isspace (static_cast<unsigned char> (c));
  if (!name_ok)
    {
      std::fprintf (stderr, "locate-hosts: the name must have 1 to 24 characters and no spaces\n");
      return 2;
    }

  // Tested after the whole command line is read, since --rate may stand before --sweep.
  if (opt.sweep_tuned && opt.sweep.empty ())
    {
      std::fprintf (stderr, "locate-hosts: --rate, --retries and --receive-buffer tune a sweep; "
                            "give the subnets with --sweep\n");
      return 2;
    }
  // Number 7 and name PC1 give "0,7,locate-hosts,PC1".
  const std::string request = "0," + std::to_string (opt.number) + ",locate-hosts," + opt.name;
  if (!opt.sweep.empty ())
    {
      // Joined before parsing, so plain arguments may be subnets too and an address named in both
      // places is asked once.
      opt.sweep.insert (opt.sweep.end (), opt.addresses.begin (), opt.addresses.end ());
      std::vector<std::uint32_t> addresses;
      std::string error;
      if (!parse_sweep_targets (opt.sweep, addresses, error))
        {
          std::fprintf (stderr, "locate-hosts: %s\n", error.c_str ());
          return 2;
        }
      // Rate, retries and buffer were stored during option parsing; these shared values complete
      // the settings.
      opt.sweep_settings.port = opt.port;
      opt.sweep_settings.request = request;
      opt.sweep_settings.wait_ms = opt.timeout_ms;
      opt.sweep_settings.json = opt.json;
      return run_sweep (addresses, opt.sweep_settings);
    }

  std::vector<sockaddr_in> targets;
  if (opt.addresses.empty ())
    {
      targets = broadcast_targets (opt.port);
      if (targets.empty ())
        {
          std::fprintf (stderr, "locate-hosts: no interface has a broadcast address; "
                                "give the addresses to ask\n");
          return 2;
        }
    }
  // Adds nothing after a broadcast lookup, which happens only when no address was given. One
  // malformed address refuses the whole command before anything is sent.
  for (const std::string &a : opt.addresses)
    {
      sockaddr_in to {};
      to.sin_family = AF_INET;
      to.sin_port = htons (static_cast<uint16_t> (opt.port));
      if (::inet_pton (AF_INET, a.c_str (), &to.sin_addr) != 1)
        {
          std::fprintf (stderr, "locate-hosts: '%s' is no IPv4 address\n", a.c_str ());
          return 2;
        }
      targets.push_back (to);
    }

  int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    {
      std::perror ("locate-hosts: socket");
      return 2;
    }
  // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
  int on = 1;
  ::setsockopt (fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

  // A failed send is reported and the other targets are still asked; the exit status depends on
  // replies alone.
  for (const sockaddr_in &to : targets)
    if (::sendto (fd, request.data (), request.size (), 0,
                  reinterpret_cast<const sockaddr *> (&to), sizeof to) < 0)
      {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop (AF_INET, &to.sin_addr, text, sizeof text);
        std::fprintf (stderr, "locate-hosts: cannot send to %s: %s\n", text, std::strerror (errno));
      }

  std::vector<Reply> replies;
  // Counted from after the last send, on a clock that changes to the system time do not move.
  auto const deadline = std::chrono::steady_clock::now ()
                        + std::chrono::milliseconds (opt.timeout_ms);
  for (;;)
    {
      // Worked out anew each round so that replies do not prolong the wait: with 1000 ms and a
      // reply after 300, the next poll waits at most 700.
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds> (
                          deadline - std::chrono::steady_clock::now ()).count ();
      if (left <= 0)
        break;
      pollfd p {fd, POLLIN, 0};
      int r = ::poll (&p, 1, static_cast<int> (left));
      // A signal only interrupts the wait, which resumes with the time left. Any other failure,
      // like the timeout, ends it and keeps the replies gathered so far.
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        break;
      // A longer datagram is cut to 600 bytes and its rest is lost.
      char buffer[600];
      sockaddr_in from {};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom (fd, buffer, sizeof buffer, 0,
                              reinterpret_cast<sockaddr *> (&from), &len);
      if (n < 0)
        continue;
      // Replies are neither filtered by port nor merged here, unlike in the sweep: a host that
      // answers twice is listed twice.
      Reply reply = parse_reply (std::string (buffer, static_cast<std::size_t> (n)));
      char text[INET_ADDRSTRLEN];
      ::inet_ntop (AF_INET, &from.sin_addr, text, sizeof text);
      // parse_reply sees only the text, so the sender's address and port are filled in from the
      // datagram.
      reply.address = text;
      reply.port = ntohs (from.sin_port);
      replies.push_back (reply);
    }
  ::close (fd);

  if (opt.json)
    {
      // Made an array explicitly so that no replies print as [] and not as null.
      nlohmann::json out = nlohmann::json::array ();
      for (const Reply &r : replies)
        out.push_back ({{"address", r.address},
                        {"port", r.port},
                        {"number", r.has_number ? nlohmann::json (r.number) : nlohmann::json ()},
                        {"host", r.host}});
      // Names may hold bytes that are not UTF-8, on which dump throws by default; replace puts a
      // substitute character there.
      std::cout << out.dump (2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
  else
    for (const Reply &r : replies)
      std::cout << r.address << "  " << (r.has_number ? std::to_string (r.number) : "-")
                << "  " << printable (r.host) << "\n";
  return replies.empty () ? 1 : 0;
}
