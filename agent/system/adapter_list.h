// The local network adapters as the discovery service sees them: per adapter a description
// and its IPv4 address entries (address and mask as dotted text), in the system's order.
// Loopback is no adapter. The system's list is kept between requests and taken again only
// when the kernel reports a change of addresses or links. Tests can substitute the whole list.
#ifndef AGENT_SYSTEM_ADAPTER_LIST_H
#define AGENT_SYSTEM_ADAPTER_LIST_H

#include <memory>
#include <string>
#include <vector>

namespace agent_system
{
  struct Adapter_Address
  {
    std::string address;  ///< dotted IPv4 text, e.g. "10.77.0.1"
    std::string mask;     ///< dotted IPv4 text, e.g. "255.255.255.0"
  };

  struct Adapter
  {
    std::string name;         ///< interface name, e.g. "eth0"
    std::string description;  ///< contains "Wireless" for a wireless interface
    std::vector<Adapter_Address> addresses;
  };

  using Adapter_List = std::vector<Adapter>;

  /// The system's adapter list as it stands now, or null when it cannot be obtained or is
  /// empty. The list is shared and never changed: a change of the system's addresses makes a
  /// new one, while whoever holds the old one keeps it.
  std::shared_ptr<const Adapter_List> load_adapter_list ();

  /// A replacement for the system's list: it returns the list to use (null for none).
  using Adapter_Source = std::unique_ptr<Adapter_List> (*) ();

  /// Install a replacement source (null restores the system's); for tests and benchmarks.
  /// Either way this thread's kept list is dropped and its change watch closed, so that a
  /// thread that moved to another network namespace sees that namespace's list.
  void set_adapter_source (Adapter_Source source);
}

#endif
