// Answered discovery requests per second over loopback: the service with an access list of
// 1,000 names beside a bare ACE UDP responder that replies without any check, in the same run.
// Each iteration sends a fixed count of requests, keeping a small window in flight.
#include "agent/system/adapter_list.h"
#include "discovery_fixture.h"

#include <benchmark/benchmark.h>

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/SOCK_Dgram.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <ostream>
#include <thread>
#include <unistd.h>

using namespace discovery_bench;

namespace
{
  constexpr int requests_per_iteration = 2000;
  constexpr int window = 16;

  /// Sends `count` copies of `request` to 127.0.0.1:port with `window` in flight; returns how
  /// many were answered. The requester spins on a non-blocking receive instead of sleeping, so
  /// that what is measured is the responder's work and not the cost of waking the requester
  /// (which, on a virtual machine, can be larger than either). A reply that has not come
  /// within a second counts as lost.
  long ask (unsigned short port, const std::string &request, int count)
  {
    int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons (port);
    to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::connect (fd, reinterpret_cast<sockaddr *> (&to), sizeof to);
    long sent = 0, answered = 0, in_flight = 0;
    auto last_reply = std::chrono::steady_clock::now ();
    while (sent < count || in_flight > 0)
      {
        while (sent < count && in_flight < window)
          {
            if (::send (fd, request.data (), request.size (), 0) < 0)
              break;
            ++sent;
            ++in_flight;
          }
        char reply[600];
        if (::recv (fd, reply, sizeof reply, MSG_DONTWAIT) > 0)
          {
            ++answered;
            --in_flight;
            last_reply = std::chrono::steady_clock::now ();
          }
        else if (std::chrono::steady_clock::now () - last_reply > std::chrono::seconds (1))
          {
            in_flight = 0;  // lost; carry on with the rest
            last_reply = std::chrono::steady_clock::now ();
          }
      }
    ::close (fd);
    return answered;
  }

  std::unique_ptr<agent_system::Adapter_List> loopback_subnet ()
  {
    auto list = std::make_unique<agent_system::Adapter_List> ();
    list->push_back ({"eth0", "Wired network adapter", {{"127.0.0.1", "255.0.0.0"}}});
    return list;
  }

  void report (benchmark::State &state, long answered)
  {
    state.SetItemsProcessed (answered);
    state.counters["answered_per_s"] = benchmark::Counter (static_cast<double> (answered),
                                                           benchmark::Counter::kIsRate);
    state.counters["lost"] = static_cast<double> (state.iterations () * requests_per_iteration
                                                  - answered);
  }
}

static void BM_Bare_Ace_Responder (benchmark::State &state)
{
  Reactor_Thread loop;
  Bare_Responder responder;
  if (responder.open (loop.reactor ()) != 0)
    {
      state.SkipWithError ("cannot open the responder");
      return;
    }
  loop.start ();
  long answered = 0;
  for (auto _ : state)
    answered += ask (responder.port (), "0,7,x,WORKSTATION-0999", requests_per_iteration);
  report (state, answered);
  loop.stop ();
}

/// range(0): 0 = requester on no local subnet (loopback is no adapter), 1 = requester on a
/// wired adapter's subnet, so that Login.ini is read as well. range(1): 1 = debug lines on.
static void BM_Locate_Service_1000_Names (benchmark::State &state)
{
  Data_Folder data;
  Quiet_Log quiet (state.range (1) == 1);
  if (state.range (0) == 1)
    agent_system::set_adapter_source (loopback_subnet);
  Reactor_Thread loop;
  {
    Bench_Service service;
    service.reactor (loop.reactor ());
    char arg0[] = "locator", arg1[] = "-p", arg2[] = "0";
    char *argv[] = {arg0, arg1, arg2, nullptr};
    if (service.init (3, argv) != 0)
      {
        state.SkipWithError ("cannot start the service");
        return;
      }
    loop.start (&quiet.sink);
    long answered = 0;
    // The last name of the list: the whole text is searched.
    for (auto _ : state)
      answered += ask (service.port (), "0,7,x,WORKSTATION-0999", requests_per_iteration);
    report (state, answered);
    loop.stop ();
  }
  agent_system::set_adapter_source (nullptr);
}

BENCHMARK (BM_Bare_Ace_Responder)->UseRealTime ()->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK (BM_Locate_Service_1000_Names)->ArgNames ({"subnet", "debug"})
  ->Args ({0, 0})->Args ({1, 0})->Args ({0, 1})->Args ({1, 1})->UseRealTime ()
  ->Unit (benchmark::kMillisecond)->MinTime (2.0);

BENCHMARK_MAIN ();
