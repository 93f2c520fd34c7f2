// locate-hosts: asks the discovery services on the local network who is there. It sends one
// discovery request to the broadcast address of every local interface (or to the addresses
// given), waits for the given time and lists every host that replied.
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

namespace
{
  struct Options
  {
    unsigned port = 10003;
    long timeout_ms = 1000;
    std::string name;
    unsigned number = 1;
    bool json = false;
    std::vector<std::string> addresses;
  };

  struct Reply
  {
    std::string address;
    unsigned port = 0;
    bool has_number = false;
    unsigned long number = 0;
    std::string host;
  };

  void usage (std::FILE *to)
  {
    std::fputs (
      "usage: locate-hosts [options] [ADDRESS...]\n"
      "Sends a discovery request to the broadcast address of each local interface, or to\n"
      "the addresses given, and lists the hosts that reply: address, echoed number, name.\n"
      "  -p, --port PORT      discovery port (default 10003; first generation: 10001)\n"
      "  -t, --timeout MS     how long to wait for replies (default 1000, at most 60000)\n"
      "  -n, --name NAME      computer name to send (default: this machine's)\n"
      "  -s, --number N       number the hosts echo, 0 to 9999 (default 1)\n"
      "      --json           print the replies as a JSON array\n"
      "  -h, --help           this text\n"
      "      --version        the program's version\n"
      "Exit status: 0 when a host replied, 1 when none did, 2 on a usage or system error.\n",
      to);
  }

  bool parse_number (const char *text, unsigned long max, unsigned long &out)
  {
    if (text == nullptr || *text == '\0')
      return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul (text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-')
      return false;
    out = v;
    return true;
  }

  /// This machine's computer name: the node name cut at the first dot and to 15 characters.
  std::string computer_name ()
  {
    struct utsname uts;
    if (::uname (&uts) != 0)
      return {};
    std::string n = uts.nodename;
    n = n.substr (0, n.find ('.'));
    return n.substr (0, 15);
  }

  std::vector<sockaddr_in> broadcast_targets (unsigned port)
  {
    std::vector<sockaddr_in> out;
    ifaddrs *all = nullptr;
    if (::getifaddrs (&all) != 0)
      return out;
    for (ifaddrs *ifa = all; ifa != nullptr; ifa = ifa->ifa_next)
      {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
          continue;
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0
            || (ifa->ifa_flags & IFF_BROADCAST) == 0 || ifa->ifa_broadaddr == nullptr)
          continue;
        sockaddr_in to = *reinterpret_cast<const sockaddr_in *> (ifa->ifa_broadaddr);
        to.sin_port = htons (static_cast<uint16_t> (port));
        bool seen = false;
        for (const sockaddr_in &t : out)
          seen = seen || t.sin_addr.s_addr == to.sin_addr.s_addr;
        if (!seen)
          out.push_back (to);
      }
    ::freeifaddrs (all);
    return out;
  }

  /// A reply is "1,N,NAME"; the first generation replies with the bare name.
  Reply parse_reply (const std::string &text)
  {
    Reply r;
    r.host = text;
    if (text.size () > 2 && text[0] == '1' && text[1] == ',')
      {
        std::size_t comma = text.find (',', 2);
        std::string digits = text.substr (2, comma == std::string::npos ? 0 : comma - 2);
        unsigned long n = 0;
        if (comma != std::string::npos && parse_number (digits.c_str (), 0xFFFFFFFFul, n))
          {
            r.has_number = true;
            r.number = n;
            r.host = text.substr (comma + 1);
          }
      }
    return r;
  }

  /// Host names come from the network: show control bytes as '?' rather than let them reach
  /// the terminal.
  std::string printable (const std::string &s)
  {
    std::string out = s;
    for (char &c : out)
      if (static_cast<unsigned char> (c) < 0x20 || c == 0x7f)
        c = '?';
    return out;
  }
}

int main (int argc, char *argv[])
{
  Options opt;
  enum { OPT_JSON = 1000, OPT_VERSION };
  static const option longs[] = {
    {"port", required_argument, nullptr, 'p'},
    {"timeout", required_argument, nullptr, 't'},
    {"name", required_argument, nullptr, 'n'},
    {"number", required_argument, nullptr, 's'},
    {"json", no_argument, nullptr, OPT_JSON},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
  };
  bool name_given = false;
  opterr = 0;  // the refusal below says what is wrong
  for (int c; (c = ::getopt_long (argc, argv, "p:t:n:s:h", longs, nullptr)) != -1;)
    {
      unsigned long v = 0;
      switch (c)
        {
        case 'p':
          if (!parse_number (optarg, 65535, v) || v == 0)
            {
              std::fprintf (stderr, "locate-hosts: bad port '%s'\n", optarg);
              return 2;
            }
          opt.port = static_cast<unsigned> (v);
          break;
        case 't':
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
  for (char c : opt.name)
    name_ok = name_ok && !std::isspace (static_cast<unsigned char> (c));
  if (!name_ok)
    {
      std::fprintf (stderr, "locate-hosts: the name must have 1 to 24 characters and no spaces\n");
      return 2;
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
  int on = 1;
  ::setsockopt (fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

  const std::string request = "0," + std::to_string (opt.number) + ",locate-hosts," + opt.name;
  for (const sockaddr_in &to : targets)
    if (::sendto (fd, request.data (), request.size (), 0,
                  reinterpret_cast<const sockaddr *> (&to), sizeof to) < 0)
      {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop (AF_INET, &to.sin_addr, text, sizeof text);
        std::fprintf (stderr, "locate-hosts: cannot send to %s: %s\n", text, std::strerror (errno));
      }

  std::vector<Reply> replies;
  auto const deadline = std::chrono::steady_clock::now ()
                        + std::chrono::milliseconds (opt.timeout_ms);
  for (;;)
    {
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds> (
                          deadline - std::chrono::steady_clock::now ()).count ();
      if (left <= 0)
        break;
      pollfd p {fd, POLLIN, 0};
      int r = ::poll (&p, 1, static_cast<int> (left));
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        break;
      char buffer[600];
      sockaddr_in from {};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom (fd, buffer, sizeof buffer, 0,
                              reinterpret_cast<sockaddr *> (&from), &len);
      if (n < 0)
        continue;
      Reply reply = parse_reply (std::string (buffer, static_cast<std::size_t> (n)));
      char text[INET_ADDRSTRLEN];
      ::inet_ntop (AF_INET, &from.sin_addr, text, sizeof text);
      reply.address = text;
      reply.port = ntohs (from.sin_port);
      replies.push_back (reply);
    }
  ::close (fd);

  if (opt.json)
    {
      nlohmann::json out = nlohmann::json::array ();
      for (const Reply &r : replies)
        out.push_back ({{"address", r.address},
                        {"port", r.port},
                        {"number", r.has_number ? nlohmann::json (r.number) : nlohmann::json ()},
                        {"host", r.host}});
      std::cout << out.dump (2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
  else
    for (const Reply &r : replies)
      std::cout << r.address << "  " << (r.has_number ? std::to_string (r.number) : "-")
                << "  " << printable (r.host) << "\n";
  return replies.empty () ? 1 : 0;
}
