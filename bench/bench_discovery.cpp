// Answered discovery requests per second over loopback: the service with an access list of
// 1,000 names beside a bare ACE UDP responder that replies without any check, in the same run.
// Each iteration sends a fixed count of requests, keeping a small window in flight.
#include "agent/service/Locate_Service.h"
#include "agent/system/adapter_list.h"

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

namespace
{
  constexpr int requests_per_iteration = 2000;
  constexpr int window = 16;
  constexpr int names = 1000;

  /// Replies "1,7,host" to every datagram, checking nothing: the floor of what ACE can do.
  class Bare_Responder : public ACE_Event_Handler
  {
  public:
    int open (ACE_Reactor *r)
    {
      reactor (r);
      if (socket_.open (ACE_INET_Addr (static_cast<u_short> (0), "127.0.0.1")) == -1)
        return -1;
      return r->register_handler (this, READ_MASK);
    }
    ACE_HANDLE get_handle () const override { return socket_.get_handle (); }
    int handle_input (ACE_HANDLE) override
    {
      char buffer[513];
      ACE_INET_Addr peer;
      if (socket_.recv (buffer, 512, peer, 0) >= 0)
        socket_.send ("1,7,host", 8, peer, 0);
      return 0;
    }
    int handle_close (ACE_HANDLE, ACE_Reactor_Mask) override
    {
      if (reactor () != nullptr)
        reactor ()->remove_handler (this, READ_MASK | DONT_CALL);
      socket_.close ();
      reactor (nullptr);
      return 0;
    }
    ~Bare_Responder () override { handle_close (ACE_INVALID_HANDLE, ALL_EVENTS_MASK); }
    u_short port () const
    {
      ACE_INET_Addr a;
      socket_.get_local_addr (a);
      return a.get_port_number ();
    }

  private:
    ACE_SOCK_Dgram socket_;
  };

  /// A reactor of its own, run on a thread of its own for the life of the object.
  class Reactor_Thread
  {
  public:
    Reactor_Thread () : reactor_ (new ACE_Select_Reactor, true) {}
    ACE_Reactor *reactor () { return &reactor_; }
    /// `log_to`: the stream for the log lines of the reactor's thread (ACE keeps one per
    /// thread), or null for the default.
    void start (std::ostream *log_to = nullptr)
    {
      thread_ = std::thread ([this, log_to] {
        if (log_to != nullptr)
          ACE_LOG_MSG->msg_ostream (log_to, false);
        reactor_.owner (ACE_Thread::self ());
        reactor_.run_reactor_event_loop ();
      });
    }
    void stop ()
    {
      reactor_.end_reactor_event_loop ();
      if (thread_.joinable ())
        thread_.join ();
    }
    ~Reactor_Thread () { stop (); }

  private:
    ACE_Reactor reactor_;
    std::thread thread_;
  };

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

  /// The service's data folder with a 1,000-name access list and the options file.
  struct Data_Folder
  {
    Data_Folder ()
    {
      char pattern[] = "/tmp/agent-bench-XXXXXX";
      root = ::mkdtemp (pattern);
      std::filesystem::create_directories (root / "Velto-Agent");
      std::u16string text = u"\uFEFF";
      for (int i = 0; i < names; ++i)
        {
          char name[32];
          std::snprintf (name, sizeof name, "WORKSTATION-%04d\r\n", i);
          for (const char *c = name; *c; ++c)
            text.push_back (static_cast<char16_t> (*c));
        }
      std::ofstream acl (root / "Velto-Agent" / "ComputerACL.list", std::ios::binary);
      for (char16_t c : text)
        {
          acl.put (static_cast<char> (c & 0xFF));
          acl.put (static_cast<char> (c >> 8));
        }
      std::ofstream ini (root / "Velto-Agent" / "Login.ini");
      ini << "[AGENT-OPTIONS]\nEthernet=TRUE\nWireless=TRUE\n";
      ::setenv ("PROGRAMDATA", root.c_str (), 1);
    }
    ~Data_Folder () { std::filesystem::remove_all (root); }
    std::filesystem::path root;
  };

  /// With `debug`, the service's three debug lines per request are formatted and written to
  /// /dev/null; without, LM_DEBUG is masked out of the process's priorities, as a host does
  /// that is not being debugged.
  struct Quiet_Log
  {
    explicit Quiet_Log (bool debug) : sink ("/dev/null")
    {
      saved_mask = ACE_LOG_MSG->priority_mask (ACE_Log_Msg::PROCESS);
      ACE_LOG_MSG->msg_ostream (&sink, false);
      ACE_LOG_MSG->clr_flags (ACE_Log_Msg::STDERR);
      ACE_LOG_MSG->set_flags (ACE_Log_Msg::OSTREAM);
      u_long mask = saved_mask;
      if (!debug)
        mask &= ~static_cast<u_long> (LM_DEBUG);
      ACE_LOG_MSG->priority_mask (mask, ACE_Log_Msg::PROCESS);
    }
    ~Quiet_Log ()
    {
      ACE_LOG_MSG->priority_mask (saved_mask, ACE_Log_Msg::PROCESS);
      ACE_LOG_MSG->msg_ostream (nullptr, false);
      ACE_LOG_MSG->clr_flags (ACE_Log_Msg::OSTREAM);
      ACE_LOG_MSG->set_flags (ACE_Log_Msg::STDERR);
    }
    std::ofstream sink;
    u_long saved_mask;
  };

  struct Bench_Service : Locate_Service
  {
    u_short port () const
    {
      ACE_INET_Addr a;
      socket_.get_local_addr (a);
      return a.get_port_number ();
    }
  };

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
