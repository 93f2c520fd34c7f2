// The sweep of locate-hosts: one discovery request to every address of a list of subnets,
// paced, with the silent ones asked again, and a report of hosts, duplicates and silence.
#ifndef LOCATE_HOSTS_SWEEP_H
#define LOCATE_HOSTS_SWEEP_H

#include <cstdint>
#include <string>
#include <vector>

namespace locate_hosts
{
  /// The most addresses one sweep asks: a /16 of hosts.
  constexpr std::size_t max_sweep_addresses = 65536;

  struct Sweep_Settings
  {
    unsigned port = 10003;
    std::string request;           ///< the datagram sent to every address
    long wait_ms = 1000;           ///< silence after a request before it is asked again
    unsigned rate = 1000;          ///< requests per second
    unsigned retries = 2;          ///< further requests to an address that stays silent
    unsigned long receive_buffer = 1ul << 20;  ///< bytes asked for; 0 keeps the system's
    bool json = false;
  };

  /// Turns "A.B.C.D" and "A.B.C.D/N" items, each argument possibly a comma-separated list,
  /// into the addresses to ask (host byte order, first seen first, each once). A subnet of
  /// /30 or wider stands for its hosts, without its network and broadcast addresses. False,
  /// with `error` saying why, for a malformed item or more than max_sweep_addresses.
  bool parse_sweep_targets (const std::vector<std::string> &arguments,
                            std::vector<std::uint32_t> &addresses, std::string &error);

  /// Runs the sweep and prints its report; returns the exit status (0 a host answered,
  /// 1 none did, 2 a system error).
  int run_sweep (const std::vector<std::uint32_t> &addresses, const Sweep_Settings &settings);
}

#endif
