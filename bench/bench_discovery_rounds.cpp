// The discovery service beside a bare ACE UDP responder, side by side in one run: both answer
// the same request with the same reply over loopback, the service checking a 1,000-name
// access list. Rounds alternate between the two (and which goes first), each reactor pinned
// to the server core, the requesters to cores of their own; the ratio is taken per round.
//
// The requesters must not be what limits the figure: each thread keeps several sockets with
// a window of requests in flight, sent and drained in batches with sendmmsg and recvmmsg, and
// the CPU time of the responder's reactor thread is measured in each phase. A responder whose
// thread is busy nearly all of the phase is the bottleneck; one that idles is waiting for
// requests.
//
//   bench_discovery_rounds [rounds] [milliseconds per phase] [server core] [client cores...]
#include "discovery_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

using namespace discovery_bench;

namespace
{
  constexpr int sockets_per_thread = 4;
  constexpr unsigned window = 8;  // requests in flight per socket
  constexpr auto lost_after = std::chrono::milliseconds (100);
  const std::string request = "0,7,x,WORKSTATION-0999";  // the list's last name

  void pin_to (int cpu)
  {
    cpu_set_t set;
    CPU_ZERO (&set);
    CPU_SET (cpu, &set);
    ::pthread_setaffinity_np (::pthread_self (), sizeof set, &set);
  }

  struct Requester_Count
  {
    long answered = 0;
    long lost = 0;
  };

  /// One requester thread: asks 127.0.0.1:port from its sockets until `stop`.
  Requester_Count ask (unsigned short port, int cpu, const std::atomic<bool> &stop)
  {
    pin_to (cpu);
    struct Socket
    {
      int fd;
      unsigned in_flight = 0;
      std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now ();
    };
    std::vector<Socket> sockets;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons (port);
    to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    for (int i = 0; i < sockets_per_thread; ++i)
      {
        int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
        ::connect (fd, reinterpret_cast<sockaddr *> (&to), sizeof to);
        sockets.push_back ({fd});
      }

    // The same request in every slot of a batch; replies land in one buffer each.
    iovec out_io {const_cast<char *> (request.data ()), request.size ()};
    mmsghdr out[window] = {};
    for (mmsghdr &m : out)
      {
        m.msg_hdr.msg_iov = &out_io;
        m.msg_hdr.msg_iovlen = 1;
      }
    char replies[window][64];
    iovec in_io[window];
    mmsghdr in[window] = {};
    for (unsigned i = 0; i < window; ++i)
      {
        in_io[i] = {replies[i], sizeof replies[i]};
        in[i].msg_hdr.msg_iov = &in_io[i];
        in[i].msg_hdr.msg_iovlen = 1;
      }

    Requester_Count count;
    while (!stop.load (std::memory_order_relaxed))
      for (Socket &s : sockets)
        {
          int const got = ::recvmmsg (s.fd, in, window, MSG_DONTWAIT, nullptr);
          auto const now = std::chrono::steady_clock::now ();
          if (got > 0)
            {
              count.answered += got;
              s.in_flight -= static_cast<unsigned> (got);
              s.last = now;
            }
          else if (s.in_flight > 0 && now - s.last > lost_after)
            {
              count.lost += s.in_flight;  // a reply that does not come is lost
              s.in_flight = 0;
            }
          if (s.in_flight < window)
            {
              int const sent = ::sendmmsg (s.fd, out, window - s.in_flight, 0);
              if (sent > 0)
                {
                  s.in_flight += static_cast<unsigned> (sent);
                  if (got <= 0 && s.in_flight == static_cast<unsigned> (sent))
                    s.last = now;
                }
            }
        }
    for (Socket &s : sockets)
      ::close (s.fd);
    return count;
  }

  struct Phase
  {
    double per_second;
    double server_busy;  // share of the phase the responder's thread was on a CPU
    long lost;
  };

  double cpu_seconds (clockid_t clock)
  {
    timespec t;
    ::clock_gettime (clock, &t);
    return static_cast<double> (t.tv_sec) + static_cast<double> (t.tv_nsec) * 1e-9;
  }

  Phase run_phase (unsigned short port, clockid_t server_clock, int milliseconds,
                   const std::vector<int> &client_cores)
  {
    std::atomic<bool> stop {false};
    std::vector<Requester_Count> counts (client_cores.size ());
    std::vector<std::thread> threads;
    double const cpu_before = cpu_seconds (server_clock);
    auto const start = std::chrono::steady_clock::now ();
    for (std::size_t i = 0; i < client_cores.size (); ++i)
      threads.emplace_back ([&, i] { counts[i] = ask (port, client_cores[i], stop); });
    std::this_thread::sleep_for (std::chrono::milliseconds (milliseconds));
    stop = true;
    for (std::thread &t : threads)
      t.join ();
    double const wall = std::chrono::duration<double> (std::chrono::steady_clock::now () - start).count ();
    double const cpu = cpu_seconds (server_clock) - cpu_before;
    Phase phase {0, cpu / wall, 0};
    for (const Requester_Count &c : counts)
      {
        phase.per_second += static_cast<double> (c.answered) / wall;
        phase.lost += c.lost;
      }
    // Let the late replies of this phase drain before the other side's phase starts.
    std::this_thread::sleep_for (std::chrono::milliseconds (150));
    return phase;
  }

  double median (std::vector<double> v)
  {
    std::sort (v.begin (), v.end ());
    std::size_t const n = v.size ();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  void summary (const char *what, const std::vector<double> &v, const char *format)
  {
    auto const [lo, hi] = std::minmax_element (v.begin (), v.end ());
    std::printf ("%-34s median ", what);
    std::printf (format, median (v));
    std::printf ("   spread ");
    std::printf (format, *lo);
    std::printf (" .. ");
    std::printf (format, *hi);
    std::printf ("\n");
  }
}

int main (int argc, char *argv[])
{
  int const rounds = argc > 1 ? std::atoi (argv[1]) : 10;
  int const milliseconds = argc > 2 ? std::atoi (argv[2]) : 1000;
  int const server_core = argc > 3 ? std::atoi (argv[3]) : 10;
  std::vector<int> client_cores;
  for (int i = 4; i < argc; ++i)
    client_cores.push_back (std::atoi (argv[i]));
  if (client_cores.empty ())
    client_cores = {11, 12};
  if (rounds < 1 || milliseconds < 100)
    {
      std::fprintf (stderr, "usage: %s [rounds] [ms per phase >= 100] [server core] [client cores...]\n",
                    argv[0]);
      return 2;
    }

  Data_Folder data;
  Quiet_Log quiet (false);  // a host that is not being debugged

  Reactor_Thread bare_loop;
  Bare_Responder bare;
  if (bare.open (bare_loop.reactor ()) != 0)
    {
      std::fprintf (stderr, "cannot open the bare responder\n");
      return 1;
    }
  bare_loop.start (nullptr, server_core);

  Reactor_Thread service_loop;
  Bench_Service service;
  service.name_host ("host");
  service.reactor (service_loop.reactor ());
  char arg0[] = "locator", arg1[] = "-p", arg2[] = "0";
  char *args[] = {arg0, arg1, arg2, nullptr};
  if (service.init (3, args) != 0)
    {
      std::fprintf (stderr, "cannot start the service\n");
      return 1;
    }
  service_loop.start (&quiet.sink, server_core);

  std::printf ("%d rounds of %d ms per side; server core %d; %zu requester threads (cores",
               rounds, milliseconds, server_core, client_cores.size ());
  for (int c : client_cores)
    std::printf (" %d", c);
  std::printf ("), %d sockets each, %u in flight per socket\n", sockets_per_thread, window);
  std::printf ("%-6s %14s %8s %14s %8s %8s %8s\n", "round", "bare/s", "busy", "service/s", "busy",
               "ratio", "lost");

  // One phase each unmeasured, so that neither side pays for first use (page faults, the
  // first reading of the list) in a measured round.
  run_phase (bare.port (), bare_loop.cpu_clock (), milliseconds / 2, client_cores);
  run_phase (service.port (), service_loop.cpu_clock (), milliseconds / 2, client_cores);

  std::vector<double> bare_rates, service_rates, ratios, bare_busy, service_busy;
  for (int round = 0; round < rounds; ++round)
    {
      Phase b, s;
      if (round % 2 == 0)
        {
          b = run_phase (bare.port (), bare_loop.cpu_clock (), milliseconds, client_cores);
          s = run_phase (service.port (), service_loop.cpu_clock (), milliseconds, client_cores);
        }
      else
        {
          s = run_phase (service.port (), service_loop.cpu_clock (), milliseconds, client_cores);
          b = run_phase (bare.port (), bare_loop.cpu_clock (), milliseconds, client_cores);
        }
      double const ratio = s.per_second / b.per_second;
      std::printf ("%-6d %14.0f %7.0f%% %14.0f %7.0f%% %8.3f %8ld\n", round + 1, b.per_second,
                   b.server_busy * 100, s.per_second, s.server_busy * 100, ratio, b.lost + s.lost);
      bare_rates.push_back (b.per_second);
      service_rates.push_back (s.per_second);
      ratios.push_back (ratio);
      bare_busy.push_back (b.server_busy * 100);
      service_busy.push_back (s.server_busy * 100);
    }
  summary ("bare ACE responder, answers/s", bare_rates, "%.0f");
  summary ("bare responder's thread busy, %", bare_busy, "%.0f");
  summary ("service, answers/s", service_rates, "%.0f");
  summary ("service's thread busy, %", service_busy, "%.0f");
  summary ("service / bare, per round", ratios, "%.3f");

  service_loop.stop ();
  bare_loop.stop ();
  return 0;
}
