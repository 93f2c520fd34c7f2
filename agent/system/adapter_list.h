// The local network adapters as the discovery service sees them: per adapter a description
// and its IPv4 address entries (address and mask as dotted text), in the system's order.
// Loopback is no adapter. Tests can substitute the whole list.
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
    /// Set by the system's list: the description is looked up when first asked for, since
    /// that costs a file-system query per interface and most requests match no interface.
    bool describe_on_demand = false;
  };

  /// The adapter's description, looked up now if the list left it for later.
  const std::string &adapter_description (Adapter &adapter);

  using Adapter_List = std::vector<Adapter>;

  /// The system's adapter list, or null when it cannot be obtained or is empty.
  std::unique_ptr<Adapter_List> load_adapter_list ();

  /// A replacement for the system's list: it returns the list to use (null for none).
  using Adapter_Source = std::unique_ptr<Adapter_List> (*) ();

  /// Install a replacement source (null restores the system's); for tests and benchmarks.
  void set_adapter_source (Adapter_Source source);
}

#endif
