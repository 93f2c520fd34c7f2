// The adapter list on Linux: getifaddrs, IPv4 entries grouped per interface in index order.
// An interface counts as wireless when the kernel lists it as such in sysfs.
#include "platform/adapter_list.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

namespace agent_platform
{
  namespace
  {
    // Either sysfs entry is enough. A failed stat, whatever the cause, counts as not there, so an
    // interface with neither is reported as wired.
    bool is_wireless (const std::string &name)
    {
      struct stat st;
      std::string base = "/sys/class/net/" + name;
      return ::stat ((base + "/wireless").c_str (), &st) == 0
          || ::stat ((base + "/phy80211").c_str (), &st) == 0;
    }

    std::string dotted (const sockaddr *sa)
    {
      char text[INET_ADDRSTRLEN] = "0.0.0.0";
      if (sa != nullptr && sa->sa_family == AF_INET)
        ::inet_ntop (AF_INET, &reinterpret_cast<const sockaddr_in *> (sa)->sin_addr,
                     text, sizeof text);
      return text;
    }

    std::unique_ptr<Adapter_List> system_adapter_list ()
    {
      ifaddrs *all = nullptr;
      if (::getifaddrs (&all) != 0)
        return nullptr;

      struct Entry { unsigned index; Adapter adapter; };
      std::vector<Entry> entries;
      for (ifaddrs *ifa = all; ifa != nullptr; ifa = ifa->ifa_next)
        {
          // getifaddrs leaves the address null for an interface that has none, so the null test
          // must come before the family is read.
          if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
          if ((ifa->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
          // An address label ("eth0:1") belongs to its interface.
          std::string name = ifa->ifa_name;
          // For "eth0:1" find gives 4 and "eth0" remains; without a colon it gives npos and substr
          // keeps the whole name.
          name = name.substr (0, name.find (':'));
          auto it = std::find_if (entries.begin (), entries.end (),
                                  [&] (const Entry &e) { return e.adapter.name == name; });
          if (it == entries.end ())
            {
              Adapter a;
              a.name = name;
              // Locate_Handler_T searches descriptions for "Wireless", case included, to tell the
              // two kinds apart.
              a.description = is_wireless (name) ? "Wireless network adapter"
                                                 : "Wired network adapter";
              entries.push_back ({::if_nametoindex (name.c_str ()), std::move (a)});
              // push_back may reallocate the vector, so the iterator is taken afresh.
              it = entries.end () - 1;
            }
          it->adapter.addresses.push_back ({dotted (ifa->ifa_addr), dotted (ifa->ifa_netmask)});
        }
      ::freeifaddrs (all);

      if (entries.empty ())
        return nullptr;
      // if_nametoindex gives 0 for a name it cannot resolve; such entries sort first and, being
      // equal, keep their getifaddrs order.
      std::stable_sort (entries.begin (), entries.end (),
                        [] (const Entry &a, const Entry &b) { return a.index < b.index; });
      auto list = std::make_unique<Adapter_List> ();
      for (Entry &e : entries)
        list->push_back (std::move (e.adapter));
      return list;
    }

    Adapter_Source source = system_adapter_list;
  }

  std::unique_ptr<Adapter_List> load_adapter_list ()
  {
    return source ();
  }

  // Takes effect with the next load_adapter_list; null restores the system's own list.
  void set_adapter_source (Adapter_Source replacement)
  {
    source = replacement != nullptr ? replacement : system_adapter_list;
  }
}
