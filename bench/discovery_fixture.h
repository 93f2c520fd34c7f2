// What the discovery benchmarks share: a bare ACE UDP responder that answers without any
// check, a reactor on a thread of its own, the service's data folder with a 1,000-name access
// list, and the service with its port and reply made comparable to the responder's.
#ifndef BENCH_DISCOVERY_FIXTURE_H
#define BENCH_DISCOVERY_FIXTURE_H

#include "agent/service/Locate_Service.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/SOCK_Dgram.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <time.h>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace discovery_bench
{
  constexpr int names = 1000;

  /// Replies "1,7,host" to every datagram, checking nothing: the floor of what ACE can do.
  /// It answers exactly what the service answers a listed requester, whose host is "host".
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
    /// `cpu`: the core to pin the reactor's thread to, or -1 to leave it where it falls.
    void start (std::ostream *log_to = nullptr, int cpu = -1)
    {
      thread_ = std::thread ([this, log_to, cpu] {
        if (cpu >= 0)
          {
            cpu_set_t set;
            CPU_ZERO (&set);
            CPU_SET (cpu, &set);
            ::pthread_setaffinity_np (::pthread_self (), sizeof set, &set);
          }
        if (log_to != nullptr)
          ACE_LOG_MSG->msg_ostream (log_to, false);
        reactor_.owner (ACE_Thread::self ());
        reactor_.run_reactor_event_loop ();
      });
    }
    /// The clock of the CPU time that the reactor's thread has used.
    clockid_t cpu_clock ()
    {
      clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
      ::pthread_getcpuclockid (thread_.native_handle (), &clock);
      return clock;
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
      acl.close ();
      std::ofstream ini (root / "Velto-Agent" / "Login.ini");
      ini << "[AGENT-OPTIONS]\nEthernet=TRUE\nWireless=TRUE\n";
      ini.close ();
      // Written an hour ago, as a list is that a service finds when it starts: a file changed
      // within the last moments is read again with every request until its time stamp is old.
      for (const char *file : {"ComputerACL.list", "Login.ini"})
        std::filesystem::last_write_time (root / "Velto-Agent" / file,
                                          std::filesystem::file_time_type::clock::now ()
                                            - std::chrono::hours (1));
      ::setenv ("PROGRAMDATA", root.c_str (), 1);
    }
    ~Data_Folder () { std::filesystem::remove_all (root); }
    std::filesystem::path root;
  };

  /// With `debug`, the service's debug lines (at most 20 a second) are formatted and written
  /// to /dev/null; without, LM_DEBUG is masked out of the process's priorities, as a host does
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
    /// The name that replies carry, so that they match the bare responder's byte for byte.
    void name_host (const char *name)
    {
      std::strncpy (host_name_, name, sizeof host_name_ - 1);
      host_name_[sizeof host_name_ - 1] = '\0';
    }
    u_short port () const
    {
      ACE_INET_Addr a;
      socket_.get_local_addr (a);
      return a.get_port_number ();
    }
  };

}

#endif
