// A view into the service object for tests: the checks and fields that the reactor and the
// host never see, and a fixed adapter list and host name to run them against.
#ifndef AGENT_TESTS_PROBE_H
#define AGENT_TESTS_PROBE_H

#include "agent/service/Locate_Service.h"
#include "agent/system/adapter_list.h"
#include "agent/system/host_name.h"

#include <cstring>
#include <memory>

namespace agent_test
{
  struct Probe : Locate_Service
  {
    using Locate_Handler_T<ACE_Service_Object>::peer_interface_kind;
    using Locate_Handler_T<ACE_Service_Object>::interface_allowed;
    using Locate_Handler_T<ACE_Service_Object>::computer_allowed;

    const char *host_name () const { return host_name_; }
    /// For tests that look at every line of many requests in a row.
    void lift_log_limit () { request_lines_.set_rate (0); }
    void socket_local (ACE_INET_Addr &local) const { socket_.get_local_addr (local); }
    unsigned short port () const
    {
      ACE_INET_Addr local;
      socket_.get_local_addr (local);
      return local.get_port_number ();
    }
  };

  /// The adapter list that load_adapter_list delivers while a Fake_Adapters lives.
  inline agent_system::Adapter_List fake_adapter_list;
  inline bool fake_adapter_list_missing = false;

  struct Fake_Adapters
  {
    static std::unique_ptr<agent_system::Adapter_List> source ()
    {
      if (fake_adapter_list_missing)
        return nullptr;
      return std::make_unique<agent_system::Adapter_List> (fake_adapter_list);
    }
    Fake_Adapters ()
    {
      fake_adapter_list.clear ();
      fake_adapter_list_missing = false;
      agent_system::set_adapter_source (source);
    }
    ~Fake_Adapters () { agent_system::set_adapter_source (nullptr); }
  };

  /// gethostname answering "testhost" while a Fixed_Host_Name lives.
  struct Fixed_Host_Name
  {
    static int source (char *name, std::size_t len)
    {
      std::strncpy (name, "testhost", len);
      return 0;
    }
    Fixed_Host_Name () { agent_system::set_host_name_sources (source, nullptr); }
    ~Fixed_Host_Name () { agent_system::set_host_name_sources (nullptr, nullptr); }
  };
}

#endif
