// A plant network in miniature: many discovery services, each a real plug-in under Debian's
// ace_netsvcs in a network and host-name namespace of its own, all on one bridge with a
// requester's namespace. Used by the sweep's test and its benchmark; needs root.
#ifndef AGENT_TESTS_FLEET_H
#define AGENT_TESTS_FLEET_H

#include "process.h"
#include "support.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace agent_test
{
  struct Responder
  {
    std::string plugin;     ///< the plug-in's path
    std::string host_name;  ///< the name its namespace gives the host
    std::string args = "locator";
  };

  /// Responder i (from 0) is at 10.77.0.(i + 1); the requester at 10.77.1.254. Everyone is on
  /// 10.77.0.0/23, so a sweep of 10.77.0.0/24 reaches up to 254 responders. The namespaces go
  /// with everything in them when the object goes.
  class Responder_Fleet
  {
  public:
    /// `cpu`: the processor the services run on, or -1 for any.
    Responder_Fleet (const std::vector<Responder> &responders,
                     const std::filesystem::path &program_data, int cpu = -1);
    ~Responder_Fleet ();
    Responder_Fleet (const Responder_Fleet &) = delete;
    Responder_Fleet &operator= (const Responder_Fleet &) = delete;

    /// Empty when the fleet stands; else what could not be made.
    const std::string &failed () const { return failed_; }
    /// The prefix that runs a command in the requester's namespace.
    std::vector<std::string> in_requester () const;
    /// Forgets the requester's neighbours, so that the next sweep resolves every address.
    void forget_neighbours () const;
    std::string log (std::size_t responder) const;
    static std::string address (std::size_t responder);
    static constexpr const char *requester_address = "10.77.1.254";

  private:
    std::string prefix_;
    std::string bridge_ns_, requester_ns_;
    std::vector<std::string> responder_ns_;
    Temp_Dir dir_;
    std::vector<std::unique_ptr<Child>> hosts_;
    std::string failed_;
  };
}

#endif
