// The adapter list on Linux: one netlink dump of the IPv4 addresses, grouped per interface in
// index order. The list is asked for with every datagram, so it is kept: a second routing
// socket listens to the kernel's notices of address and link changes, and the list is dumped
// again only after such a notice (or when the notices cannot be had). Asking costs one
// non-blocking receive on that socket. Loopback is known by the index the kernel always gives
// it; whether an interface is wireless is asked of sysfs when the list is made.
#include "agent/system/adapter_list.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent_system
{
  namespace
  {
    /// The kernel registers the loopback device first in every network namespace.
    constexpr int loopback_index = 1;

    bool is_wireless (const std::string &name)
    {
      struct stat st;
      std::string base = "/sys/class/net/" + name;
      return ::stat ((base + "/phy80211").c_str (), &st) == 0
          || ::stat ((base + "/wireless").c_str (), &st) == 0;
    }

    std::string dotted (std::uint32_t network_order)
    {
      char text[INET_ADDRSTRLEN] = "0.0.0.0";
      in_addr a;
      a.s_addr = network_order;
      ::inet_ntop (AF_INET, &a, text, sizeof text);
      return text;
    }

    std::uint32_t prefix_mask (unsigned prefix)
    {
      std::uint32_t host = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
      return htonl (host);
    }

    struct Entry
    {
      int index;
      std::uint32_t address;  // network order
      unsigned prefix;
      std::string label;
    };

    /// The routing socket of this thread, opened on first use and after any failure.
    class Route_Socket
    {
    public:
      ~Route_Socket () { reset (); }
      int get ()
      {
        if (fd_ < 0)
          fd_ = ::socket (AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        return fd_;
      }
      void reset ()
      {
        if (fd_ >= 0)
          ::close (fd_);
        fd_ = -1;
      }

    private:
      int fd_ = -1;
    };

    thread_local Route_Socket route_socket;
    thread_local std::uint32_t route_sequence = 0;

    /// The kernel's notices of changed addresses and links, for this thread's kept list.
    class Change_Watch
    {
    public:
      ~Change_Watch () { reset (); }

      /// Whether the kept list may be stale: a notice came, notices were lost, or there is no
      /// watch to tell. Opens the watch when there is none, before the caller's next dump, so
      /// that no change between the two goes unseen.
      bool changed ()
      {
        if (fd_ < 0)
          {
            open ();
            return true;
          }
        bool changed = false;
        alignas (nlmsghdr) char buffer[8192];
        for (;;)
          {
            ssize_t const n = ::recv (fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
              {
                changed = true;
                continue;
              }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
              return changed;
            if (n < 0 && errno == EINTR)
              continue;
            // ENOBUFS: notices were dropped; anything else: the watch is broken. Either way
            // the list must be taken again, and a broken watch is opened afresh.
            if (!(n < 0 && errno == ENOBUFS))
              reset ();
            return true;
          }
      }

      void reset ()
      {
        if (fd_ >= 0)
          ::close (fd_);
        fd_ = -1;
      }

    private:
      void open ()
      {
        fd_ = ::socket (AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd_ < 0)
          return;
        sockaddr_nl local {};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
        if (::bind (fd_, reinterpret_cast<sockaddr *> (&local), sizeof local) != 0)
          reset ();
      }

      int fd_ = -1;
    };

    thread_local Change_Watch change_watch;
    thread_local std::shared_ptr<const Adapter_List> kept_list;
    thread_local bool kept_valid = false;

    /// Every IPv4 address of the system with its interface index, prefix length and label.
    bool dump_addresses (std::vector<Entry> &out)
    {
      int const fd = route_socket.get ();
      if (fd < 0)
        return false;
      struct
      {
        nlmsghdr header;
        ifaddrmsg body;
      } request {};
      request.header.nlmsg_len = NLMSG_LENGTH (sizeof (ifaddrmsg));
      request.header.nlmsg_type = RTM_GETADDR;
      request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
      request.header.nlmsg_seq = ++route_sequence;
      request.body.ifa_family = AF_INET;
      sockaddr_nl kernel {};
      kernel.nl_family = AF_NETLINK;
      if (::sendto (fd, &request, request.header.nlmsg_len, 0,
                    reinterpret_cast<sockaddr *> (&kernel), sizeof kernel) < 0)
        {
          route_socket.reset ();
          return false;
        }

      alignas (nlmsghdr) char buffer[16384];
      for (;;)
        {
          ssize_t n = ::recv (fd, buffer, sizeof buffer, 0);
          if (n <= 0)
            {
              route_socket.reset ();
              return false;
            }
          std::size_t left = static_cast<std::size_t> (n);
          for (auto *h = reinterpret_cast<nlmsghdr *> (buffer); NLMSG_OK (h, left);
               h = NLMSG_NEXT (h, left))
            {
              if (h->nlmsg_seq != route_sequence)
                continue;  // the rest of a dump abandoned earlier
              if (h->nlmsg_type == NLMSG_DONE)
                return true;
              if (h->nlmsg_type == NLMSG_ERROR)
                {
                  route_socket.reset ();
                  return false;
                }
              if (h->nlmsg_type != RTM_NEWADDR)
                continue;
              auto *ifa = static_cast<ifaddrmsg *> (NLMSG_DATA (h));
              if (ifa->ifa_family != AF_INET)
                continue;
              bool have_local = false, have_address = false;
              std::uint32_t local = 0, address = 0;
              std::string label;
              int attr_left = static_cast<int> (IFA_PAYLOAD (h));
              for (auto *rta = IFA_RTA (ifa); RTA_OK (rta, attr_left);
                   rta = RTA_NEXT (rta, attr_left))
                {
                  std::size_t const size = RTA_PAYLOAD (rta);
                  if (rta->rta_type == IFA_LABEL)
                    label.assign (static_cast<const char *> (RTA_DATA (rta)),
                                  strnlen (static_cast<const char *> (RTA_DATA (rta)), size));
                  else if (rta->rta_type == IFA_LOCAL && size >= 4)
                    {
                      std::memcpy (&local, RTA_DATA (rta), 4);
                      have_local = true;
                    }
                  else if (rta->rta_type == IFA_ADDRESS && size >= 4)
                    {
                      std::memcpy (&address, RTA_DATA (rta), 4);
                      have_address = true;
                    }
                }
              // On a point-to-point link IFA_ADDRESS is the far end; IFA_LOCAL is ours.
              if (have_local || have_address)
                out.push_back ({static_cast<int> (ifa->ifa_index), have_local ? local : address,
                                ifa->ifa_prefixlen, std::move (label)});
            }
        }
    }

    std::unique_ptr<Adapter_List> system_adapter_list ()
    {
      std::vector<Entry> entries;
      if (!dump_addresses (entries))
        return nullptr;
      std::stable_sort (entries.begin (), entries.end (),
                        [] (const Entry &a, const Entry &b) { return a.index < b.index; });

      auto list = std::make_unique<Adapter_List> ();
      int current = -1;
      for (Entry &e : entries)
        {
          if (e.index == loopback_index)
            continue;  // loopback is no adapter
          if (e.index != current)
            {
              current = e.index;
              // An address label ("eth0:1") names its interface before the colon.
              std::string name = e.label.substr (0, e.label.find (':'));
              if (name.empty ())
                {
                  char buffer[IF_NAMESIZE] = "";
                  if (::if_indextoname (static_cast<unsigned> (e.index), buffer) != nullptr)
                    name = buffer;
                }
              Adapter adapter;
              adapter.name = name;
              adapter.description = is_wireless (name) ? "Wireless network adapter"
                                                       : "Wired network adapter";
              list->push_back (std::move (adapter));
            }
          list->back ().addresses.push_back ({dotted (e.address), dotted (prefix_mask (e.prefix))});
        }
      return list;  // empty when the system has no adapter but loopback
    }

    /// The kept list, taken again when the watch reports a change. A failed dump is not
    /// kept, so the next request tries again; an empty list is kept like any other.
    std::shared_ptr<const Adapter_List> current_system_list ()
    {
      if (change_watch.changed () || !kept_valid)
        {
          // A notice that arrives during the dump only makes the next request dump again.
          kept_list = system_adapter_list ();
          kept_valid = kept_list != nullptr;
        }
      if (!kept_list || kept_list->empty ())
        return nullptr;
      return kept_list;
    }

    Adapter_Source source = nullptr;
  }

  std::shared_ptr<const Adapter_List> load_adapter_list ()
  {
    if (source != nullptr)
      return source ();
    return current_system_list ();
  }

  void set_adapter_source (Adapter_Source replacement)
  {
    source = replacement;
    // Whatever was kept belongs to the time before; the next request starts afresh.
    kept_list.reset ();
    kept_valid = false;
    change_watch.reset ();
  }
}
