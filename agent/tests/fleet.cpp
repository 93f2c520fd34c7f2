// The fleet of discovery services in namespaces (see fleet.h). The namespaces are made with
// three batches of ip commands and one per responder, so that a fleet of 254 stands in a few
// seconds.
#include "fleet.h"

#include <fstream>
#include <unistd.h>

namespace agent_test
{
  namespace
  {
    /// Runs `ip` with a batch of commands written to a file; false when any failed.
    bool ip_batch (const std::filesystem::path &file, const std::vector<std::string> &lines,
                   const std::vector<std::string> &options = {})
    {
      {
        // The inner block closes the stream, so the commands are flushed to the file before ip
        // opens it.
        std::ofstream out (file);
        for (const std::string &line : lines)
          out << line << "\n";
      }
      std::vector<std::string> argv = {"ip"};
      argv.insert (argv.end (), options.begin (), options.end ());
      argv.insert (argv.end (), {"-batch", file.string ()});
      // A run killed for overrunning its time reports -1, so it counts as failed too.
      return run (argv, std::chrono::seconds (60)).status == 0;
    }
  }

  std::string Responder_Fleet::address (std::size_t responder)
  {
    return "10.77.0." + std::to_string (responder + 1);
  }

  // Builds in dependency order: namespaces, bridge and veth pairs, addresses, then the services. A
  // failing step records its reason in failed_ and returns with the object constructed, so callers
  // check failed() first, and the destructor still removes what was made. The process id in the
  // prefix keeps fleets of different processes apart; within one process the names repeat, so only
  // one fleet can stand at a time.
  Responder_Fleet::Responder_Fleet (const std::vector<Responder> &responders,
                                    const std::filesystem::path &program_data, int cpu)
    : prefix_ ("agfl" + std::to_string (::getpid ()) + "-"),
      bridge_ns_ (prefix_ + "sw"), requester_ns_ (prefix_ + "rq")
  {
    if (responders.empty () || responders.size () > 254)
      {
        failed_ = "a fleet has 1 to 254 responders";
        return;
      }
    std::vector<std::string> namespaces = {"netns add " + bridge_ns_, "netns add " + requester_ns_};
    std::vector<std::string> bridge = {"link add br0 type bridge", "link set br0 up",
                                       "link set lo up",
                                       "link add prq type veth peer name eth0 netns " + requester_ns_,
                                       "link set prq master br0 up"};
    for (std::size_t i = 0; i < responders.size (); ++i)
      {
        responder_ns_.push_back (prefix_ + std::to_string (i + 1));
        namespaces.push_back ("netns add " + responder_ns_.back ());
        std::string const port = "p" + std::to_string (i + 1);
        // The peer is created directly inside the responder's namespace, so each one can be called
        // eth0 without a clash. The namespaces must therefore exist before this batch runs.
        bridge.push_back ("link add " + port + " type veth peer name eth0 netns "
                          + responder_ns_.back ());
        bridge.push_back ("link set " + port + " master br0 up");
      }
    auto const interface = [] (const std::string &address) {
      return std::vector<std::string> {"addr add " + address + "/23 dev eth0", "link set eth0 up",
                                       "link set lo up"};
    };
    if (!ip_batch (dir_.path () / "namespaces", namespaces))
      {
        failed_ = "ip netns add failed";
        return;
      }
    // The order matters: the requester's eth0 exists only once the bridge batch has made its veth
    // pair, and || stops at the first failure.
    if (!ip_batch (dir_.path () / "bridge", bridge, {"-n", bridge_ns_})
        || !ip_batch (dir_.path () / "requester", interface (requester_address),
                      {"-n", requester_ns_}))
      {
        failed_ = "setting up the bridge and its veth pairs failed";
        return;
      }
    // The -n option picks one namespace for a whole batch, so each responder needs a run of its
    // own. The batch file can be reused because ip_batch waits for ip to finish.
    for (std::size_t i = 0; i < responders.size (); ++i)
      if (!ip_batch (dir_.path () / "responder", interface (address (i)),
                     {"-n", responder_ns_[i]}))
        {
          failed_ = "setting up responder " + std::to_string (i + 1) + " failed";
          return;
        }

    for (std::size_t i = 0; i < responders.size (); ++i)
      {
        const Responder &r = responders[i];
        std::filesystem::path const conf = dir_.path () / ("svc" + std::to_string (i + 1) + ".conf");
        write_bytes (conf, "dynamic Locator Service_Object * " + r.plugin
                             + ":_make_Locate_Service() \"" + r.args + "\"\n");
        // The host name is set inside a host-name namespace of the responder's own.
        std::vector<std::string> argv;
        if (cpu >= 0)
          argv = {"taskset", "-c", std::to_string (cpu)};
        // The shell takes the host name as $0 and the service's command line as $@, so neither is
        // parsed as shell text. The exec puts the service in the shell's own process, so that the
        // SIGTERM from Child::stop reaches the service and not a waiting shell.
        argv.insert (argv.end (), {"ip", "netns", "exec", responder_ns_[i], "unshare", "--uts",
                                   "sh", "-c", "hostname \"$0\" && exec \"$@\"", r.host_name,
                                   "/usr/bin/ace_netsvcs", "-f", conf.string ()});
        hosts_.push_back (std::make_unique<Child> (argv,
          Spawn_Options {{{"PROGRAMDATA", program_data.string ()}}, dir_.path (),
                         dir_.path () / ("service" + std::to_string (i + 1) + ".log")}));
      }
  }

  Responder_Fleet::~Responder_Fleet ()
  {
    // The services stop first: a namespace outlives the removal of its name while a process still
    // runs in it.
    hosts_.clear ();
    std::vector<std::string> remove;
    for (const std::string &ns : responder_ns_)
      remove.push_back ("netns del " + ns);
    remove.push_back ("netns del " + requester_ns_);
    remove.push_back ("netns del " + bridge_ns_);
    // With -force, ip carries on after a command that fails, so a half-built fleet still loses the
    // namespaces it did get.
    ip_batch (dir_.path () / "remove", remove, {"-force"});
  }

  std::vector<std::string> Responder_Fleet::in_requester () const
  {
    return {"ip", "netns", "exec", requester_ns_};
  }

  void Responder_Fleet::forget_neighbours () const
  {
    run ({"ip", "-n", requester_ns_, "neigh", "flush", "all"});
  }

  std::string Responder_Fleet::log (std::size_t responder) const
  {
    return read_file (dir_.path () / ("service" + std::to_string (responder + 1) + ".log"));
  }
}
