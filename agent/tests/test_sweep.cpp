// locate-hosts --sweep against a plant network in miniature: 66 real services under
// ace_netsvcs, each in a namespace of its own, swept over a subnet twice their number; and on
// loopback, a responder that answers twice, the report when no host answers, the receive
// buffer the kernel refuses, and the refusals of what cannot be swept.
#include "fleet.h"
#include "process.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace agent_test;
using namespace std::chrono_literals;

namespace
{
  struct Sweep_Result
  {
    int status = -1;
    std::string output;  ///< standard output
    std::string errors;  ///< standard error
  };

  /// Runs locate-hosts with `args`, behind `prefix` (a namespace, say), keeping its standard
  /// error apart from its output.
  Sweep_Result locate (const std::vector<std::string> &args,
                       const std::vector<std::string> &prefix = {})
  {
    Temp_Dir dir;
    std::filesystem::path const errors = dir.path () / "stderr";
    std::vector<std::string> argv = prefix;
    // The shell gets the error file as $0 and the program with its arguments as $@, so nothing
    // needs quoting. exec replaces the shell, so the status is that of locate-hosts, and a prefix
    // such as unshare goes in front of the shell.
    argv.insert (argv.end (), {"sh", "-c", "exec \"$@\" 2>\"$0\"", errors.string (),
                               AGENT_LOCATE_HOSTS});
    argv.insert (argv.end (), args.begin (), args.end ());
    Run_Result const r = run (argv, 60s);
    return {r.status, r.output, read_file (errors)};
  }

  std::vector<std::string> address_range (unsigned first, unsigned last)
  {
    std::vector<std::string> out;
    for (unsigned i = first; i <= last; ++i)
      out.push_back ("10.77.0." + std::to_string (i));
    return out;
  }

  // why has to come in empty, since an empty string is also the sign of success. A missing program
  // is reported ahead of missing rights.
  bool can_make_namespaces (std::string &why)
  {
    if (::access ("/usr/bin/ace_netsvcs", X_OK) != 0)
      why = "ace_netsvcs is not installed (Debian package ace-netsvcs)";
    else if (::geteuid () != 0)
      why = "network namespaces need root";
    return why.empty ();
  }
}

// 64 second-generation services named resp-01 to resp-64, a first-generation one on the
// same port, and a second service that carries the name resp-64 as well; the sweep covers
// 10.77.0.1 to .126, so 60 addresses have nobody behind them.
TEST (Sweep_Fleet, EveryResponderIsFoundOnceAndTheRestAreListedSilent)
{
  std::string why;
  if (!can_make_namespaces (why))
    GTEST_SKIP () << why;
  Program_Data data;
  // This is the one name on the access list: the second generation answers a sweep made as
  // SWEEPER, but not one made as STRANGER.
  data.write_acl (u"\uFEFFSWEEPER\r\n");
  // The position in this vector goes with the address: entry i answers from 10.77.0.(i + 1), which
  // the checks on hosts[i] rely on. So the first-generation service, entry 64, has .65, and the
  // second resp-64 has .66.
  std::vector<Responder> responders;
  for (int i = 1; i <= 64; ++i)
    {
      char name[16];
      std::snprintf (name, sizeof name, "resp-%02d", i);
      responders.push_back ({AGENT_PLUGIN, name});
    }
  responders.push_back ({AGENT_PLUGIN_GEN1, "gen1-host", "locator -p 10003"});
  responders.push_back ({AGENT_PLUGIN, "resp-64"});
  Responder_Fleet fleet (responders, data.folder ().parent_path ());
  if (!fleet.failed ().empty ())
    GTEST_SKIP () << "cannot make the namespaces here: " << fleet.failed ();

  // The services take a moment to open their ports.
  ASSERT_TRUE (eventually ([&] {
    // Polls with quick sweeps, 300 ms and no retries, until a single one finds all 66. The status
    // is tested first, because a refused run prints nothing that could be parsed.
    Sweep_Result const r = locate ({"--json", "-n", "SWEEPER", "--sweep", "10.77.0.0/25", "-t",
                                    "300", "--retries", "0"},
                                   fleet.in_requester ());
    return r.status == 0 && nlohmann::json::parse (r.output)["hosts"].size () == responders.size ();
  }, 30s)) << fleet.log (0);

  // Every address is resolved afresh, as on a first sweep; the default wait of a second lets
  // a busy machine answer the first request.
  fleet.forget_neighbours ();
  Sweep_Result const r = locate ({"--json", "-n", "SWEEPER", "--sweep", "10.77.0.0/25",
                                  "--retries", "1"},
                                 fleet.in_requester ());
  ASSERT_EQ (r.status, 0) << r.errors;
  EXPECT_EQ (r.errors, "");
  auto const report = nlohmann::json::parse (r.output);
  // A /25 has 128 addresses; the network address and the broadcast address are not asked, which
  // leaves 126.
  EXPECT_EQ (report["swept"], 126);
  // Each found address asked once; each silent one asked and asked again.
  EXPECT_EQ (report["requests"], 66 + 2 * 60);
  EXPECT_EQ (report["receive_buffer"]["asked"], 1048576);
  ASSERT_TRUE (report["last_reply_ms"].is_number ()) << r.output;
  EXPECT_LE (report["last_reply_ms"], report["elapsed_ms"]);

  auto const &hosts = report["hosts"];
  ASSERT_EQ (hosts.size (), 66u) << r.output;
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < hosts.size (); ++i)
    {
      SCOPED_TRACE (i);
      addresses.push_back (hosts[i]["address"]);
      EXPECT_EQ (hosts[i]["port"], 10003);
      // There is one reply although --retries is 1, because an address that has answered is not
      // asked again.
      EXPECT_EQ (hosts[i]["replies"], 1);
      EXPECT_EQ (hosts[i]["swept"], true);
      EXPECT_EQ (hosts[i]["host"], responders[i].host_name);
      if (i == 64)
        EXPECT_TRUE (hosts[i]["number"].is_null ()) << "a first-generation reply has no number";
      else
        EXPECT_EQ (hosts[i]["number"], 1);
    }
  EXPECT_EQ (addresses, address_range (1, 66));

  // The shared name is reported once with both addresses, while the two services stay separate
  // entries in hosts.
  EXPECT_EQ (report["duplicates"],
             nlohmann::json::parse (R"([{"kind": "addresses", "host": "resp-64",
                                         "addresses": ["10.77.0.64", "10.77.0.66"]}])"));
  EXPECT_EQ (report["silent"], nlohmann::json (address_range (67, 126)));
  EXPECT_EQ (report["unsent"], nlohmann::json::array ());
  EXPECT_EQ (report["ignored"], 0);

  // The same in text.
  fleet.forget_neighbours ();
  Sweep_Result const text = locate ({"-n", "SWEEPER", "--sweep", "10.77.0.0/25", "--retries", "1"},
                                    fleet.in_requester ());
  ASSERT_EQ (text.status, 0) << text.errors;
  EXPECT_NE (text.output.find ("10.77.0.1  1  resp-01\n"), std::string::npos) << text.output;
  EXPECT_NE (text.output.find ("10.77.0.65  -  gen1-host\n"), std::string::npos) << text.output;
  EXPECT_NE (text.output.find ("duplicate: resp-64 answers from 10.77.0.64 10.77.0.66\n"),
             std::string::npos) << text.output;
  // Consecutive silent addresses are folded into one range with their count; the loopback test
  // further down has a gap and gets them one by one.
  EXPECT_NE (text.output.find ("silent: 10.77.0.67-10.77.0.126 (60 addresses)\n"),
             std::string::npos) << text.output;
  // The elapsed time between the two pieces varies, so the line is matched around it. The 186
  // requests are 66 for the found addresses plus 2 x 60 for the silent ones.
  EXPECT_NE (text.output.find ("swept 126 addresses with 186 requests in "), std::string::npos)
    << text.output;
  EXPECT_NE (text.output.find (" s: 66 hosts found, 1 duplicate, 60 silent\n"), std::string::npos)
    << text.output;

  // A name that no access list holds: the second generation stays quiet (the first answers
  // anyone, so it is left out), and the sweep says so.
  Sweep_Result const none = locate ({"--json", "-n", "STRANGER", "--sweep", "10.77.0.0/26",
                                     "-t", "200", "--retries", "0"},
                                    fleet.in_requester ());
  // Exit status 1 means that the sweep ran and nobody answered; the JSON report is printed all the
  // same. The /26 ends at .62, below the first-generation service at .65, which would have
  // answered.
  EXPECT_EQ (none.status, 1);
  EXPECT_EQ (none.errors, "locate-hosts: no host answered on port 10003 (62 addresses swept, "
                          "62 requests)\n");
  auto const quiet = nlohmann::json::parse (none.output);
  EXPECT_EQ (quiet["hosts"], nlohmann::json::array ());
  EXPECT_TRUE (quiet["last_reply_ms"].is_null ());
  EXPECT_EQ (quiet["silent"], nlohmann::json (address_range (1, 62)));
}

namespace
{
  /// A responder on 127.0.0.1 (or on every address) that answers every datagram with
  /// `copies` replies "1,5,twice", and first sends one stray datagram from another port.
  class Echo_Responder
  {
  public:
    // stray_ is never bound, so the system gives it a port of its own at the first send, different
    // from the one fd_ holds.
    explicit Echo_Responder (int copies, bool every_address = false)
      : fd_ (::socket (AF_INET, SOCK_DGRAM, 0)), stray_ (::socket (AF_INET, SOCK_DGRAM, 0))
    {
      sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl (every_address ? INADDR_ANY : INADDR_LOOPBACK);
      ::bind (fd_, reinterpret_cast<sockaddr *> (&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname (fd_, reinterpret_cast<sockaddr *> (&a), &len);
      port_ = ntohs (a.sin_port);
      // What the thread uses is ready before it starts: the members are initialised ahead of the
      // constructor body, and the socket has been bound. A request sent before the loop runs just
      // waits in the socket's queue.
      thread_ = std::thread ([this, copies] {
        while (!stop_)
          {
            // The wait ends after 50 ms without a datagram so that stop_ is looked at again; this
            // bounds how long an idle thread keeps the destructor waiting in join.
            if (!wait_readable (fd_, 50))
              continue;
            char buffer[600];
            sockaddr_in from {};
            socklen_t from_len = sizeof from;
            if (::recvfrom (fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *> (&from),
                            &from_len) < 0)
              continue;
            ::sendto (stray_, "1,1,stray", 9, 0, reinterpret_cast<sockaddr *> (&from), from_len);
            // Stray and reply are both sent as 9 bytes, the length of the text without its
            // terminator.
            for (int i = 0; i < copies; ++i)
              ::sendto (fd_, "1,5,twice", 9, 0, reinterpret_cast<sockaddr *> (&from), from_len);
          }
      });
    }
    ~Echo_Responder ()
    {
      // The order matters: the thread is stopped and joined first, and only then are the sockets
      // closed, as it would otherwise still be using them.
      stop_ = true;
      thread_.join ();
      ::close (fd_);
      ::close (stray_);
    }
    unsigned short port () const { return port_; }

  private:
    int fd_, stray_;
    unsigned short port_ = 0;
    std::atomic<bool> stop_ {false};
    std::thread thread_;
  };
}

TEST (Sweep_Loopback, AnAddressAnsweringMoreThanAskedIsADuplicateAndOtherPortsAreIgnored)
{
  // The responder sends two replies to each request; with --retries 0 an address is asked once, so
  // the second reply is one too many.
  Echo_Responder responder (2);
  // 127.0.0.2 reaches loopback too, but nothing listens there.
  Sweep_Result const r = locate ({"--json", "-n", "ME", "-s", "5", "-p",
                                  std::to_string (responder.port ()), "--sweep", "127.0.0.1",
                                  "127.0.0.2", "-t", "200", "--retries", "0"});
  ASSERT_EQ (r.status, 0) << r.errors;
  auto const report = nlohmann::json::parse (r.output);
  EXPECT_EQ (report["swept"], 2);
  ASSERT_EQ (report["hosts"].size (), 1u) << r.output;
  EXPECT_EQ (report["hosts"][0]["address"], "127.0.0.1");
  EXPECT_EQ (report["hosts"][0]["host"], "twice");
  EXPECT_EQ (report["hosts"][0]["number"], 5);
  EXPECT_EQ (report["hosts"][0]["replies"], 2);
  // This kind compares replies with requests for one address, 2 against 1; the fleet's duplicate
  // is one name at two addresses.
  EXPECT_EQ (report["duplicates"],
             nlohmann::json::parse (R"([{"kind": "replies", "host": "twice",
                                         "address": "127.0.0.1", "replies": 2, "requests": 1}])"));
  EXPECT_EQ (report["silent"], nlohmann::json::parse (R"(["127.0.0.2"])"));
  EXPECT_EQ (report["ignored"], 1) << "the datagram from another port is no reply";

  Sweep_Result const text = locate ({"-n", "ME", "-p", std::to_string (responder.port ()),
                                     "--sweep", "127.0.0.1", "-t", "200", "--retries", "0"});
  EXPECT_NE (text.output.find ("duplicate: 127.0.0.1 (twice) answered twice, asked once\n"),
             std::string::npos) << text.output;
  EXPECT_NE (text.output.find (": 1 host found, 1 duplicate, 0 silent, 1 datagrams from other "
                               "ports ignored\n"),
             std::string::npos) << text.output;
}

// A request to 127.0.0.2 comes from 127.0.0.1, and a responder on every address answers it
// from 127.0.0.1, as a host answers from its primary address: the answer is listed as one
// from an address not swept, and 127.0.0.2 stays silent.
TEST (Sweep_Loopback, AnAnswerFromAnAddressNotAskedIsListedApart)
{
  Echo_Responder responder (1, true);
  Sweep_Result const r = locate ({"--json", "-n", "ME", "-p", std::to_string (responder.port ()),
                                  "--sweep", "127.0.0.2", "-t", "100", "--retries", "0"});
  // An answer from an address that was not asked still counts as a host found, so the exit status
  // is 0.
  ASSERT_EQ (r.status, 0) << r.errors;
  auto const report = nlohmann::json::parse (r.output);
  ASSERT_EQ (report["hosts"].size (), 1u) << r.output;
  EXPECT_EQ (report["hosts"][0]["address"], "127.0.0.1");
  EXPECT_EQ (report["hosts"][0]["swept"], false);
  EXPECT_EQ (report["duplicates"], nlohmann::json::array ());
  EXPECT_EQ (report["silent"], nlohmann::json::parse (R"(["127.0.0.2"])"));
}

TEST (Sweep_Loopback, NoAnswerIsSaidPlainlyAndExitsWithOne)
{
  unsigned short const port = free_udp_port ();  // nobody listens there
  Sweep_Result const r = locate ({"-p", std::to_string (port), "--sweep", "127.0.0.1,127.0.0.3",
                                  "-t", "100", "--retries", "2", "--rate", "50"});
  EXPECT_EQ (r.status, 1);
  // Two addresses, each asked once and then twice again, make the 6 requests.
  EXPECT_EQ (r.errors, "locate-hosts: no host answered on port " + std::to_string (port)
                         + " (2 addresses swept, 6 requests)\n");
  EXPECT_NE (r.output.find ("silent: 127.0.0.1 127.0.0.3\n"), std::string::npos) << r.output;
  EXPECT_NE (r.output.find (" s: no host answered, 2 silent\n"), std::string::npos) << r.output;
}

// In a user namespace of its own the sweep has no right to pass the kernel's ceiling, and in
// its network namespace nothing is up.
TEST (Sweep_Isolated, AReceiveBufferBelowTheOneAskedIsReported)
{
  if (run ({"unshare", "-rn", "true"}).status != 0)
    GTEST_SKIP () << "unshare -rn is not allowed here";
  std::string const max = read_file ("/proc/sys/net/core/rmem_max");
  unsigned long const ceiling = std::stoul (max);
  // 256 << 20 is 268435456, the size asked for below and the largest the option accepts. With a
  // ceiling as high as that the kernel would grant it all, and there would be no shortfall to
  // report.
  if (ceiling >= 256ul << 20)
    GTEST_SKIP () << "net.core.rmem_max allows the largest buffer the sweep asks for";
  Sweep_Result const r = locate ({"--json", "--sweep", "127.0.0.1", "-t", "50", "--retries", "0",
                                  "--receive-buffer", "268435456"},
                                 {"unshare", "-rn"});
  EXPECT_EQ (r.status, 1) << "loopback is down in the new namespace: nobody answers";
  auto const report = nlohmann::json::parse (r.output);
  EXPECT_EQ (report["receive_buffer"]["asked"], 268435456);
  // Linux doubles the size set for a socket and reads back the doubled figure; granted is given in
  // the unit of the request, so it equals rmem_max itself.
  EXPECT_EQ (report["receive_buffer"]["granted"], ceiling);
  EXPECT_NE (r.errors.find ("locate-hosts: the kernel gave a receive buffer of "), std::string::npos)
    << r.errors;
  EXPECT_NE (r.errors.find (" bytes of the 268,435,456 asked (its limit is net.core.rmem_max)"),
             std::string::npos) << r.errors;
}

TEST (Sweep_Isolated, AnAddressWithoutARouteIsListedAsNotAsked)
{
  if (run ({"unshare", "-rn", "true"}).status != 0)
    GTEST_SKIP () << "unshare -rn is not allowed here";
  Sweep_Result const r = locate ({"--json", "--sweep", "10.77.0.1,10.77.0.2", "-t", "50"},
                                 {"unshare", "-rn"});
  EXPECT_EQ (r.status, 1);
  auto const report = nlohmann::json::parse (r.output);
  // Only requests that went out count. An address whose send failed goes to unsent with the
  // system's reason and not to silent, which is for those asked in vain.
  EXPECT_EQ (report["requests"], 0);
  EXPECT_EQ (report["silent"], nlohmann::json::array ());
  EXPECT_EQ (report["unsent"], nlohmann::json::parse (R"([
    {"address": "10.77.0.1", "error": "Network is unreachable"},
    {"address": "10.77.0.2", "error": "Network is unreachable"}])"));
  Sweep_Result const text = locate ({"--sweep", "10.77.0.1", "-t", "50"}, {"unshare", "-rn"});
  EXPECT_NE (text.output.find ("not asked: 10.77.0.1: Network is unreachable\n"), std::string::npos)
    << text.output;
  EXPECT_NE (text.output.find (" s: no host answered, 0 silent, 1 not asked\n"), std::string::npos)
    << text.output;
}

TEST (Sweep_Arguments, WhatCannotBeSweptIsRefusedWithTheReason)
{
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
    {{"--sweep", "10.0.0.0/8"},
     "'10.0.0.0/8' holds 16,777,216 addresses; a sweep asks at most 65,536 (a /16)"},
    {{"--sweep", "10.77.0.0/15"},
     "'10.77.0.0/15' holds 131,072 addresses; a sweep asks at most 65,536 (a /16)"},
    {{"--sweep", "10.77.0.0/16,10.78.0.0/16"},
     "the sweep would ask more than 65,536 addresses (a /16)"},
    {{"--sweep", "10.77.0.0/33"}, "'10.77.0.0/33' has no prefix length from 0 to 32 after the '/'"},
    {{"--sweep", "10.77.0.0/"}, "'10.77.0.0/' has no prefix length from 0 to 32 after the '/'"},
    {{"--sweep", "10.77.0/24"}, "'10.77.0/24' is no IPv4 address or subnet (A.B.C.D or A.B.C.D/N)"},
    {{"--sweep", "10.77.0.1,,10.77.0.2"}, "'10.77.0.1,,10.77.0.2' has an empty item"},
    {{"--sweep", "224.0.0.1"}, "'224.0.0.1' holds 224.0.0.1, which is no unicast host address"},
    {{"--sweep", "0.0.0.0/24"}, "'0.0.0.0/24' holds 0.0.0.1, which is no unicast host address"},
    {{"--sweep", "10.77.0.1", "not-an-address"},
     "'not-an-address' is no IPv4 address or subnet (A.B.C.D or A.B.C.D/N)"},
    {{"--sweep", "10.77.0.1", "--rate", "0"}, "bad rate '0' (1 to 100000 requests a second)"},
    {{"--sweep", "10.77.0.1", "--rate", "100001"},
     "bad rate '100001' (1 to 100000 requests a second)"},
    {{"--sweep", "10.77.0.1", "--retries", "11"}, "bad retries '11' (0 to 10)"},
    {{"--sweep", "10.77.0.1", "--receive-buffer", "268435457"},
     "bad receive buffer '268435457' (0 to 268435456 bytes)"},
    {{"--retries", "3", "10.77.0.1"},
     "--rate, --retries and --receive-buffer tune a sweep; give the subnets with --sweep"},
  };
  for (const auto &[args, message] : cases)
    {
      SCOPED_TRACE (args[1]);
      Sweep_Result const r = locate (args);
      // Exit status 2 is a refused command line, apart from 1 for a sweep nobody answered. The
      // whole of standard error is compared below, so the one line with the reason is all that may
      // be printed.
      EXPECT_EQ (r.status, 2);
      EXPECT_EQ (r.output, "") << "nothing is listed";
      EXPECT_EQ (r.errors, "locate-hosts: " + message + "\n");
    }
}
