// The sweep of locate-hosts. Requests go out at a steady rate, never faster, so that a plant
// network's switches and the hosts' replies are not flooded; an address that stays silent for
// the wait is asked again, up to the retries; replies are taken from a receive buffer large
// enough for a subnet's replies arriving together. The report tells hosts found, names
// answering from several addresses or more often than asked, and the addresses left silent.
#include "sweep.h"

#include "reply.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace locate_hosts
{
  namespace
  {
    using Clock = std::chrono::steady_clock;

    /// After every address has answered, late duplicates still have this long to arrive.
    constexpr auto settle_time = std::chrono::milliseconds (100);
    /// Sends put off by a full queue (neighbour table or send buffer) before the address
    /// counts as one that could not be asked.
    constexpr unsigned max_deferred_sends = 100;
    /// How far the pacing may fall behind and catch up at once, in requests.
    constexpr unsigned max_catch_up = 4;

    std::string address_text (std::uint32_t address)
    {
      in_addr a {htonl (address)};
      char text[INET_ADDRSTRLEN] = "";
      ::inet_ntop (AF_INET, &a, text, sizeof text);
      return text;
    }

    std::string with_thousands (unsigned long long n)
    {
      std::string digits = std::to_string (n);
      for (int i = static_cast<int> (digits.size ()) - 3; i > 0; i -= 3)
        digits.insert (static_cast<std::size_t> (i), 1, ',');
      return digits;
    }

    /// Whether a sweep may ask this address: not 0.x.x.x, not multicast, not reserved or
    /// the limited broadcast.
    bool unicast_host (std::uint32_t address)
    {
      unsigned const first = address >> 24;
      return first != 0 && first < 224;
    }

    /// One item, "A.B.C.D" or "A.B.C.D/N", appended to `out`.
    bool add_item (const std::string &item, std::vector<std::uint32_t> &out,
                   std::unordered_set<std::uint32_t> &seen, std::string &error)
    {
      std::size_t const slash = item.find ('/');
      std::string const address = item.substr (0, slash);
      in_addr a {};
      if (address.empty () || ::inet_pton (AF_INET, address.c_str (), &a) != 1)
        {
          error = "'" + item + "' is no IPv4 address or subnet (A.B.C.D or A.B.C.D/N)";
          return false;
        }
      unsigned long prefix = 32;
      if (slash != std::string::npos
          && !parse_number (item.c_str () + slash + 1, 32, prefix))
        {
          error = "'" + item + "' has no prefix length from 0 to 32 after the '/'";
          return false;
        }
      if (prefix < 16)
        {
          error = "'" + item + "' holds " + with_thousands (1ull << (32 - prefix))
                  + " addresses; a sweep asks at most " + with_thousands (max_sweep_addresses)
                  + " (a /16)";
          return false;
        }
      std::uint32_t const mask = ~std::uint32_t (0) << (32 - prefix);  // prefix is 16 to 32
      std::uint32_t const network = ntohl (a.s_addr) & mask;
      std::uint32_t first = network, last = network | ~mask;
      if (prefix <= 30)  // the network and broadcast addresses answer for no single host
        {
          ++first;
          --last;
        }
      for (std::uint64_t host = first; host <= last; ++host)
        {
          auto const h = static_cast<std::uint32_t> (host);
          if (!unicast_host (h))
            {
              error = "'" + item + "' holds " + address_text (h)
                      + ", which is no unicast host address";
              return false;
            }
          if (!seen.insert (h).second)
            continue;
          if (out.size () == max_sweep_addresses)
            {
              error = "the sweep would ask more than " + with_thousands (max_sweep_addresses)
                      + " addresses (a /16)";
              return false;
            }
          out.push_back (h);
        }
      return true;
    }

    /// What the sweep knows of one address.
    struct Target
    {
      std::uint32_t address = 0;
      bool swept = true;        ///< false: it answered without being asked
      unsigned requests = 0;
      unsigned replies = 0;
      Reply first_reply;
      std::string send_error;   ///< why it could not be asked, if it could not
      unsigned deferred = 0;    ///< sends put off by a full queue
    };

    struct Pending
    {
      std::size_t target;
      Clock::time_point due;
    };

    /// The socket, non-blocking, with broadcast allowed (a list may name a subnet's broadcast
    /// address) and the receive buffer asked for; `granted` is what the kernel gave, in the
    /// same terms as asked (Linux reports twice the figure, its bookkeeping included).
    int open_socket (unsigned long asked, unsigned long &granted)
    {
      int fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0)
        return -1;
      int on = 1;
      ::setsockopt (fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      auto current = [fd] {
        int size = 0;
        socklen_t len = sizeof size;
        ::getsockopt (fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
        return static_cast<unsigned long> (size) / 2;
      };
      if (asked > 0)
        {
          int const size = static_cast<int> (asked);
          ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
          // With the right to administer the network the kernel's ceiling does not apply.
          if (current () < asked)
            ::setsockopt (fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        }
      granted = current ();
      return fd;
    }

    bool transient_send_failure (int error)
    {
      return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM;
    }

    /// Consecutive addresses in one run, "A-B (N addresses)", the rest one by one.
    std::string address_runs (const std::vector<std::uint32_t> &sorted)
    {
      std::ostringstream out;
      for (std::size_t i = 0; i < sorted.size ();)
        {
          std::size_t j = i;
          while (j + 1 < sorted.size () && sorted[j + 1] == sorted[j] + 1)
            ++j;
          if (i > 0)
            out << ' ';
          out << address_text (sorted[i]);
          if (j > i)
            out << '-' << address_text (sorted[j]) << " (" << with_thousands (j - i + 1)
                << " addresses)";
          i = j + 1;
        }
      return out.str ();
    }

    /// A swept address that sent more replies than it was asked for. (An address that was
    /// not asked may have heard a broadcast any number of times.)
    bool answered_more_than_asked (const Target &t)
    {
      return t.swept && t.replies > t.requests;
    }

    std::string times (unsigned n)
    {
      return n == 1 ? "once" : n == 2 ? "twice" : std::to_string (n) + " times";
    }

    /// The sweep's result, gathered for the report.
    struct Report
    {
      std::vector<const Target *> found;     ///< by address
      std::map<std::string, std::vector<const Target *>> by_name;
      std::vector<std::uint32_t> silent;     ///< by address
      std::vector<const Target *> unsent;
      std::size_t swept = 0;
      unsigned long long requests = 0;
      unsigned long ignored = 0;
      long long elapsed_ms = 0;
      long long last_reply_ms = -1;          ///< when the last swept address answered first
      unsigned long buffer_asked = 0, buffer_granted = 0;
    };

    void print_json (const Report &r)
    {
      auto number = [] (const Reply &reply) {
        return reply.has_number ? nlohmann::ordered_json (reply.number) : nlohmann::ordered_json ();
      };
      nlohmann::ordered_json hosts = nlohmann::ordered_json::array ();
      for (const Target *t : r.found)
        hosts.push_back ({{"address", address_text (t->address)},
                          {"port", t->first_reply.port},
                          {"number", number (t->first_reply)},
                          {"host", t->first_reply.host},
                          {"replies", t->replies},
                          {"swept", t->swept}});
      nlohmann::ordered_json duplicates = nlohmann::ordered_json::array ();
      for (const auto &[name, targets] : r.by_name)
        if (targets.size () > 1)
          {
            nlohmann::ordered_json addresses = nlohmann::ordered_json::array ();
            for (const Target *t : targets)
              addresses.push_back (address_text (t->address));
            duplicates.push_back ({{"kind", "addresses"}, {"host", name},
                                   {"addresses", addresses}});
          }
      for (const Target *t : r.found)
        if (answered_more_than_asked (*t))
          duplicates.push_back ({{"kind", "replies"}, {"host", t->first_reply.host},
                                 {"address", address_text (t->address)},
                                 {"replies", t->replies}, {"requests", t->requests}});
      nlohmann::ordered_json silent = nlohmann::ordered_json::array ();
      for (std::uint32_t a : r.silent)
        silent.push_back (address_text (a));
      nlohmann::ordered_json unsent = nlohmann::ordered_json::array ();
      for (const Target *t : r.unsent)
        unsent.push_back ({{"address", address_text (t->address)}, {"error", t->send_error}});
      nlohmann::ordered_json out = {
        {"swept", r.swept},
        {"requests", r.requests},
        {"elapsed_ms", r.elapsed_ms},
        {"last_reply_ms", r.last_reply_ms < 0 ? nlohmann::ordered_json ()
                                              : nlohmann::ordered_json (r.last_reply_ms)},
        {"receive_buffer", {{"asked", r.buffer_asked}, {"granted", r.buffer_granted}}},
        {"hosts", hosts},
        {"duplicates", duplicates},
        {"silent", silent},
        {"unsent", unsent},
        {"ignored", r.ignored},
      };
      std::cout << out.dump (2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    }

    void print_text (const Report &r)
    {
      for (const Target *t : r.found)
        std::cout << address_text (t->address) << "  "
                  << (t->first_reply.has_number ? std::to_string (t->first_reply.number) : "-")
                  << "  " << printable (t->first_reply.host) << "\n";
      std::size_t duplicates = 0;
      for (const auto &[name, targets] : r.by_name)
        if (targets.size () > 1)
          {
            ++duplicates;
            std::cout << "duplicate: " << printable (name) << " answers from";
            for (const Target *t : targets)
              std::cout << ' ' << address_text (t->address);
            std::cout << "\n";
          }
      for (const Target *t : r.found)
        if (answered_more_than_asked (*t))
          {
            ++duplicates;
            std::cout << "duplicate: " << address_text (t->address) << " ("
                      << printable (t->first_reply.host) << ") answered " << times (t->replies)
                      << ", asked " << times (t->requests) << "\n";
          }
      if (!r.silent.empty ())
        std::cout << "silent: " << address_runs (r.silent) << "\n";
      for (const Target *t : r.unsent)
        std::cout << "not asked: " << address_text (t->address) << ": " << t->send_error << "\n";
      std::cout << "swept " << with_thousands (r.swept) << " addresses with "
                << with_thousands (r.requests) << " requests in "
                << (r.elapsed_ms / 1000) << '.' << (r.elapsed_ms % 1000) / 100 << " s: ";
      if (r.found.empty ())
        std::cout << "no host answered";
      else
        std::cout << with_thousands (r.found.size ()) << (r.found.size () == 1 ? " host" : " hosts")
                  << " found, " << with_thousands (duplicates) << " duplicate"
                  << (duplicates == 1 ? "" : "s");
      std::cout << ", " << with_thousands (r.silent.size ()) << " silent";
      if (!r.unsent.empty ())
        std::cout << ", " << with_thousands (r.unsent.size ()) << " not asked";
      if (r.ignored > 0)
        std::cout << ", " << with_thousands (r.ignored) << " datagrams from other ports ignored";
      std::cout << "\n";
    }
  }

  bool parse_sweep_targets (const std::vector<std::string> &arguments,
                            std::vector<std::uint32_t> &addresses, std::string &error)
  {
    std::unordered_set<std::uint32_t> seen;
    for (const std::string &argument : arguments)
      {
        std::size_t start = 0;
        for (;;)
          {
            std::size_t const comma = argument.find (',', start);
            std::string const item = argument.substr (start, comma == std::string::npos
                                                               ? std::string::npos
                                                               : comma - start);
            if (item.empty ())
              {
                error = "'" + argument + "' has an empty item";
                return false;
              }
            if (!add_item (item, addresses, seen, error))
              return false;
            if (comma == std::string::npos)
              break;
            start = comma + 1;
          }
      }
    if (addresses.empty ())
      {
        error = "nothing to sweep";
        return false;
      }
    return true;
  }

  int run_sweep (const std::vector<std::uint32_t> &addresses, const Sweep_Settings &settings)
  {
    Report report;
    report.buffer_asked = settings.receive_buffer;
    int const fd = open_socket (settings.receive_buffer, report.buffer_granted);
    if (fd < 0)
      {
        std::fprintf (stderr, "locate-hosts: cannot open a UDP socket: %s\n", std::strerror (errno));
        return 2;
      }
    if (settings.receive_buffer > 0 && report.buffer_granted < settings.receive_buffer)
      std::fprintf (stderr,
                    "locate-hosts: the kernel gave a receive buffer of %s bytes of the %s asked "
                    "(its limit is net.core.rmem_max); replies may be lost when many hosts "
                    "answer at once\n",
                    with_thousands (report.buffer_granted).c_str (),
                    with_thousands (settings.receive_buffer).c_str ());

    std::vector<Target> targets (addresses.size ());
    std::unordered_map<std::uint32_t, std::size_t> index;
    std::deque<Pending> queue;
    auto const start = Clock::now ();
    for (std::size_t i = 0; i < addresses.size (); ++i)
      {
        targets[i].address = addresses[i];
        index.emplace (addresses[i], i);
        queue.push_back ({i, start});
      }
    // Swept addresses done with: answered, or not to be asked at all.
    std::size_t answered = 0, unaskable = 0;
    auto const interval = std::chrono::duration_cast<Clock::duration> (
                            std::chrono::duration<double> (1.0 / settings.rate));
    auto const wait = std::chrono::milliseconds (settings.wait_ms);
    Clock::time_point next_slot = start, last_deadline = start;
    std::optional<Clock::time_point> settled, last_reply;

    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons (static_cast<std::uint16_t> (settings.port));

    for (;;)
      {
        auto now = Clock::now ();
        // Send what is due, as far as the pace allows.
        while (!queue.empty () && queue.front ().due <= now && next_slot <= now)
          {
            Target &t = targets[queue.front ().target];
            if (t.replies > 0)
              {
                queue.pop_front ();
                continue;
              }
            to.sin_addr.s_addr = htonl (t.address);
            if (::sendto (fd, settings.request.data (), settings.request.size (), MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr *> (&to), sizeof to) < 0)
              {
                int const error = errno;
                if (transient_send_failure (error) && ++t.deferred < max_deferred_sends)
                  {
                    next_slot = now + std::chrono::milliseconds (1);  // let the queue drain
                    break;
                  }
                t.send_error = std::strerror (error);
                ++unaskable;
                queue.pop_front ();
                continue;
              }
            queue.pop_front ();
            ++t.requests;
            ++report.requests;
            if (t.requests <= settings.retries)
              queue.push_back ({static_cast<std::size_t> (&t - targets.data ()), now + wait});
            last_deadline = std::max (last_deadline, now + wait);
            next_slot = std::max (next_slot + interval, now - interval * max_catch_up);
          }

        if (answered + unaskable == addresses.size () && !settled)
          settled = now + settle_time;
        if ((queue.empty () && now >= last_deadline) || (settled && now >= *settled))
          break;

        // Sleep until the next send, the end of the wait or a reply, whichever comes first.
        Clock::time_point wake = settled ? *settled : last_deadline;
        if (!queue.empty ())
          wake = std::min (wake, std::max (queue.front ().due, next_slot));
        auto const left = std::max (Clock::duration::zero (), wake - now);
        auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds> (left).count ();
        timespec ts {static_cast<time_t> (ns / 1000000000), static_cast<long> (ns % 1000000000)};
        pollfd p {fd, POLLIN, 0};
        int const r = ::ppoll (&p, 1, &ts, nullptr);
        if (r < 0 && errno != EINTR)
          {
            std::fprintf (stderr, "locate-hosts: waiting for replies failed: %s\n",
                          std::strerror (errno));
            ::close (fd);
            return 2;
          }
        if (r <= 0)
          continue;

        for (;;)
          {
            char buffer[600];
            sockaddr_in from {};
            socklen_t len = sizeof from;
            ssize_t const n = ::recvfrom (fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr *> (&from), &len);
            if (n < 0)
              break;  // drained (a pending error is cleared by the failed receive)
            // Only the discovery port answers; anything else is not a reply to this sweep.
            if (ntohs (from.sin_port) != settings.port)
              {
                ++report.ignored;
                continue;
              }
            std::uint32_t const source = ntohl (from.sin_addr.s_addr);
            auto [it, inserted] = index.emplace (source, targets.size ());
            if (inserted)
              {
                // An answer from an address that was not asked (a subnet's broadcast in the
                // list, or a host answering from another of its addresses).
                targets.push_back ({});
                targets.back ().address = source;
                targets.back ().swept = false;
              }
            Target &t = targets[it->second];
            if (t.replies++ == 0)
              {
                t.first_reply = parse_reply (std::string (buffer, static_cast<std::size_t> (n)));
                t.first_reply.port = settings.port;
                if (t.swept && t.send_error.empty ())
                  {
                    ++answered;
                    last_reply = Clock::now ();
                  }
              }
          }
      }
    ::close (fd);
    report.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds> (
                          Clock::now () - start).count ();

    if (last_reply)
      report.last_reply_ms = std::chrono::duration_cast<std::chrono::milliseconds> (
                               *last_reply - start).count ();
    report.swept = addresses.size ();
    for (const Target &t : targets)
      {
        if (t.replies > 0)
          {
            report.found.push_back (&t);
            if (!t.first_reply.host.empty ())
              report.by_name[t.first_reply.host].push_back (&t);
          }
        else if (!t.send_error.empty ())
          report.unsent.push_back (&t);
        else
          report.silent.push_back (t.address);
      }
    auto by_address = [] (const Target *a, const Target *b) { return a->address < b->address; };
    std::sort (report.found.begin (), report.found.end (), by_address);
    for (auto &[name, list] : report.by_name)
      std::sort (list.begin (), list.end (), by_address);
    std::sort (report.silent.begin (), report.silent.end ());

    if (settings.json)
      print_json (report);
    else
      print_text (report);
    if (report.found.empty ())
      {
        std::fprintf (stderr, "locate-hosts: no host answered on port %u (%s addresses swept, "
                              "%s requests)\n", settings.port,
                      with_thousands (report.swept).c_str (),
                      with_thousands (report.requests).c_str ());
        return 1;
      }
    return 0;
  }
}
