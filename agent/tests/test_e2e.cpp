// The plug-ins as users meet them: loaded by Debian's ace_netsvcs from a svc.conf, asked
// over real UDP on loopback and, between two network namespaces joined by a veth pair, by
// broadcast from locate-hosts; a compiled catalogue; and the plug-ins' dynamic symbols.
#include "process.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <sys/utsname.h>
#include <unistd.h>

using namespace agent_test;
using namespace std::chrono_literals;

namespace
{
  // Runs the plug-ins inside a real host process and judges them from outside: by replies on UDP
  // sockets, by the text of the host's log, and by what nm and locate-hosts print. A typical test
  // fills a temporary program-data folder, starts the host with that folder in its environment,
  // and waits for a log line or a first reply before it makes exact checks. Requests after that
  // carry their own numbers where it matters which one was answered. Tests that need the host
  // program, root or network namespaces skip themselves where these are not available.
  const std::string ace_host = "/usr/bin/ace_netsvcs";

  /// The name the service reports on this machine: the host name when it fits in 15
  /// characters, else the node name cut at the first dot and to 15.
  std::string expected_host_name ()
  {
    char name[256] = "";
    ::gethostname (name, sizeof name);
    if (std::strlen (name) <= 15)
      return name;
    struct utsname uts;
    ::uname (&uts);
    std::string n = uts.nodename;
    // Without a dot, find gives npos and min picks 15. "alpha.long-domain.net" has 21 characters,
    // so it is cut at the dot to "alpha"; "build-machine-01.lan" has its dot at 16, so it is cut
    // at 15 to "build-machine-0". A short name such as "pc.lan" never gets here and keeps its dot.
    return n.substr (0, std::min (n.find ('.'), std::size_t (15)));
  }

  /// ace_netsvcs running only our service from a svc.conf of its own.
  class Service_Host
  {
  public:
    // `program_data` is the value for PROGRAMDATA, so it is the parent of the service's own
    // folder. `prefix` holds the words of a command that in turn starts the host, such as one that
    // enters a network namespace.
    Service_Host (const std::string &plugin, const std::string &args,
                  const std::filesystem::path &program_data,
                  std::vector<std::string> prefix = {},
                  std::vector<std::pair<std::string, std::string>> env = {},
                  std::optional<std::filesystem::path> cwd = std::nullopt)
    {
      conf_ = dir_.path () / "svc.conf";
      // A dynamic directive names the service, the library with its factory function, and the
      // argument string for the service. `args` is placed between double quotes as it is, so it
      // must not contain one. The configuration has to be on disk before the child starts, as the
      // host reads it by path.
      write_bytes (conf_, "dynamic Locator Service_Object * " + plugin
                            + ":_make_Locate_Service() \"" + args + "\"\n");
      log_ = dir_.path () / "service.log";
      std::vector<std::string> argv = prefix;
      argv.insert (argv.end (), {ace_host, "-f", conf_.string ()});
      env.push_back ({"PROGRAMDATA", program_data.string ()});
      child_.emplace (argv, Spawn_Options {env, cwd ? cwd : dir_.path (), log_});
    }

    std::string log () const { return read_file (log_); }
    int pid () const { return child_->pid (); }

    // Rereads the whole log on each poll, so a matching line from any time since the start counts.
    // To judge only later lines, take the log's size first and search from there.
    bool logged (const std::string &text, std::chrono::milliseconds limit = 5s) const
    {
      return eventually ([&] { return log ().find (text) != std::string::npos; }, limit);
    }

  private:
    Temp_Dir dir_;
    std::filesystem::path conf_;
    std::filesystem::path log_;
    // Declared last so that it is destroyed first: the child is stopped before dir_ removes the
    // configuration and the log it writes to.
    std::optional<Child> child_;
  };

  /// Sends `request` until a reply comes (the host may still be starting), within `limit`.
  std::optional<std::string> ask_until_answered (const Udp_Client &client, unsigned short port,
                                                 const std::string &request,
                                                 std::chrono::milliseconds limit = 5s)
  {
    // Each round sends the request again and waits 100 ms, then eventually sleeps 20 ms, which
    // makes about 40 tries in 5 s. A reply that comes after its own round is picked up by the next
    // one; since all rounds send the same bytes, it serves as well.
    std::optional<std::string> reply;
    eventually ([&] {
      client.send (port, request);
      reply = client.receive (100);
      return reply.has_value ();
    }, limit);
    return reply;
  }

  bool have_ace_host ()
  {
    return ::access (ace_host.c_str (), X_OK) == 0;
  }
}

TEST (Plugin_Symbols, OnlyTheFactoryIsExported)
{
  for (const char *plugin : {AGENT_PLUGIN, AGENT_PLUGIN_GEN1})
    {
      SCOPED_TRACE (plugin);
      // -D reads the dynamic symbol table and --defined-only drops the symbols the plug-in merely
      // imports, which leaves what it offers to a loader.
      Run_Result const r = run ({"nm", "-D", "--defined-only", plugin});
      ASSERT_EQ (r.status, 0) << "nm failed";
      std::set<std::string> names;
      std::istringstream lines (r.output);
      for (std::string line; std::getline (lines, line);)
        {
          std::istringstream fields (line);
          std::string address, type, name;
          fields >> address >> type >> name;
          // A defined symbol is printed as address, type and name; a line with fewer fields leaves
          // `name` empty and is passed over.
          if (!name.empty ())
            names.insert (name);
        }
      // Comparing whole sets fails on an extra export as well as on a missing factory. The
      // factory's name is the one that Service_Host writes into svc.conf.
      EXPECT_EQ (names, std::set<std::string> ({"_make_Locate_Service"})) << r.output;
    }
}

TEST (Ace_Host, LoopbackRequestsGetExactRepliesAndRefusedOnesNone)
{
  if (!have_ace_host ())
    GTEST_SKIP () << "ace_netsvcs is not installed (Debian package ace-netsvcs)";
  Program_Data data;
  // The list starts with a byte order mark and has CRLF line ends, so a correct answer for
  // LISTED-PC, the first entry, also shows that the mark is not taken as part of the name.
  data.write_acl (u"\uFEFFLISTED-PC\r\nOTHER-PC\r\n");
  unsigned short const port = free_udp_port ();
  Service_Host host (AGENT_PLUGIN, "locator -p " + std::to_string (port), data.folder ().parent_path ());
  // The newline belongs to the match: without it, port 1000 would also be found in a line about
  // port 10003.
  ASSERT_TRUE (host.logged ("Initialize locator at port " + std::to_string (port) + "\n"))
    << host.log ();

  Udp_Client client;
  std::string const name = expected_host_name ();
  ASSERT_EQ (ask_until_answered (client, port, "0,7,x,LISTED-PC"), "1,7," + name) << host.log ();
  // The number is parsed and not echoed as text, so 0042 comes back as 42; the line end after the
  // name is accepted too.
  client.send (port, "0,0042,x,OTHER-PC\r\n");
  EXPECT_EQ (client.receive (2000), "1,42," + name);
  // Each request departs from the accepted form in one way: a first field of 1, a name in the
  // wrong case, a missing field, a name that is not listed, and a name of 26 letters that is not
  // listed either.
  for (const char *refused : {"1,7,x,LISTED-PC", "0,7,x,listed-pc", "0,7,LISTED-PC",
                              "0,7,x,NOT-LISTED", "0,7,x,ABCDEFGHIJKLMNOPQRSTUVWXYZ"})
    {
      SCOPED_TRACE (refused);
      client.send (port, refused);
      EXPECT_EQ (client.receive (300), std::nullopt);
    }
  // The service is still there and answers.
  client.send (port, "0,9,x,LISTED-PC");
  // Number 9 has not been used before, so this reply cannot be a late one to an earlier request.
  EXPECT_EQ (client.receive (2000), "1,9," + name);
  std::string const peer = "127.0.0.1:" + std::to_string (client.port ());
  EXPECT_NE (host.log ().find ("send to (" + peer + ") 1,9," + name + " .\n"), std::string::npos);

  // locate-hosts asks the same service and lists it.
  Run_Result const r = run ({AGENT_LOCATE_HOSTS, "--json", "-p", std::to_string (port), "-t", "500",
                             "-n", "LISTED-PC", "-s", "31", "127.0.0.1"});
  ASSERT_EQ (r.status, 0) << r.output;
  auto const replies = nlohmann::json::parse (r.output);
  ASSERT_EQ (replies.size (), 1u);
  EXPECT_EQ (replies[0]["address"], "127.0.0.1");
  EXPECT_EQ (replies[0]["port"], port);
  // The number given with -s comes back in the reply, which ties the listed host to this very
  // request.
  EXPECT_EQ (replies[0]["number"], 31);
  EXPECT_EQ (replies[0]["host"], name);

  Run_Result const text = run ({AGENT_LOCATE_HOSTS, "-p", std::to_string (port), "-t", "300",
                                "--name=LISTED-PC", "127.0.0.1"});
  EXPECT_EQ (text.status, 0);
  // Without --json a host is one line of address, number and name, two spaces apart; without -s
  // the number is 1.
  EXPECT_EQ (text.output, "127.0.0.1  1  " + name + "\n");

  Run_Result const none = run ({AGENT_LOCATE_HOSTS, "-p", std::to_string (port), "-t", "300",
                                "-n", "NOT-LISTED", "127.0.0.1"});
  // Status 1 means that nobody answered; bad arguments end with 2 instead, as the last test
  // checks.
  EXPECT_EQ (none.status, 1) << "no host answered";
  EXPECT_EQ (none.output, "");
}

TEST (Ace_Host, RepositorySvcConfsStartEachGenerationOnItsDefaultPort)
{
  if (!have_ace_host ())
    GTEST_SKIP () << "ace_netsvcs is not installed (Debian package ace-netsvcs)";
  struct Conf { const char *conf; const char *plugin_dir; const char *line; };
  const Conf confs[] = {
    {AGENT_SVC_CONF, AGENT_PLUGIN_DIR, "Initialize locator at port 10003\n"},
    {AGENT_SVC_GEN1_CONF, AGENT_PLUGIN_GEN1_DIR, "Initialize locator at port 10001\n"},
  };
  for (const Conf &c : confs)
    {
      SCOPED_TRACE (c.conf);
      // Folder and child are made anew for each configuration. The child is declared later, so it
      // is stopped before its folder is removed and before the next host starts.
      Temp_Dir dir;
      std::filesystem::path const log = dir.path () / "service.log";
      // Loaded by its short name from the library path, as the documentation shows. The port
      // may be taken on this machine; the start line is logged before the port is opened.
      Child host ({ace_host, "-f", c.conf},
                  {{{"LD_LIBRARY_PATH", c.plugin_dir}, {"PROGRAMDATA", dir.path ().string ()}},
                   dir.path (), log});
      EXPECT_TRUE (eventually ([&] {
        return read_file (log).find (c.line) != std::string::npos;
      })) << read_file (log);
    }
}

namespace
{
  long resident_kib_of (int pid)
  {
    std::string const status = read_file ("/proc/" + std::to_string (pid) + "/status");
    std::size_t const at = status.find ("VmRSS:");
    // Skips the six characters of the label; strtol then passes the blanks and stops at the unit.
    // The result is in KiB, or -1 when the status text has no such line.
    return at == std::string::npos ? -1 : std::strtol (status.c_str () + at + 6, nullptr, 10);
  }
}

namespace
{
  /// A data folder whose access list holds LISTED-PC.
  struct Listed_Data : Program_Data
  {
    // The base class has already made the folder and set PROGRAMDATA by the time this body runs.
    Listed_Data () { write_acl (u"LISTED-PC\r\n"); }
  };

  /// The service under ace_netsvcs on a free port, with a requester; `started` tells whether
  /// it answered the requester in time.
  struct Answering_Service
  {
    // The order of these members matters. Each initializer uses the ones above it: the list must
    // exist before the host starts, and `started` needs both host and client. Destruction runs the
    // other way, so the host is stopped before its data folder goes.
    Listed_Data data;
    unsigned short port = free_udp_port ();
    Service_Host host {AGENT_PLUGIN, "locator -p " + std::to_string (port),
                       data.folder ().parent_path ()};
    Udp_Client client;
    bool started = ask_until_answered (client, port, "0,7,x,LISTED-PC").has_value ();
  };

  /// Tests that start from an answering service.
  class Ace_Host_Answering : public ::testing::Test
  {
  protected:
    void SetUp () override
    {
      if (!have_ace_host ())
        GTEST_SKIP () << "ace_netsvcs is not installed (Debian package ace-netsvcs)";
      // Built only after the check above, because building it starts the host. A skip or a fatal
      // failure in SetUp keeps the test body from running.
      service_.emplace ();
      ASSERT_TRUE (service_->started) << service_->host.log ();
    }
    std::optional<Answering_Service> service_;
  };
}

TEST_F (Ace_Host_Answering, AFloodOfForgedRequestsWritesAFewKilobytesAndNoForgedLine)
{
  auto &host = service_->host;
  auto &client = service_->client;
  unsigned short const port = service_->port;
  std::this_thread::sleep_for (1100ms);  // a fresh second for the limit on lines
  // Everything before this offset was logged by the start and the first requests, and is left out
  // of the checks below.
  std::size_t const before = host.log ().size ();

  // A request with a listed name, followed by a line break, an imitation of the service's own
  // start line and a terminal escape sequence. Written raw to the log, it would make a line of its
  // own.
  std::string const forged = "0,7,x,LISTED-PC\nFAKE: Initialize locator at port 1\n\x1B[2J";
  auto const start = std::chrono::steady_clock::now ();
  for (int i = 0; i < 200000; ++i)
    client.send (port, forged);
  auto const took = std::chrono::steady_clock::now () - start;
  // The service is still there and answers.
  EXPECT_TRUE (ask_until_answered (client, port, "0,9,x,LISTED-PC").has_value ());
  // Lets the current second run out, so that the next request falls into a new one and the lines
  // held back can be counted.
  std::this_thread::sleep_for (1100ms);
  client.send (port, "0,10,x,LISTED-PC");  // brings the count of the lines held back
  EXPECT_TRUE (host.logged ("log lines about requests (at most 20 a second)\n")) << host.log ();

  std::string const written = host.log ().substr (before);
  // The 3 seconds allow for the two waits and the answer around the flood. A flood of 2 s gives 5
  // * 21 * 140 = 14700 bytes; the fixed limit of 64 KiB below becomes the tighter one once
  // `seconds` passes about 22.
  double const seconds = std::chrono::duration<double> (took).count () + 3.0;
  // 20 lines a second of at most 140 bytes, and one count a second.
  EXPECT_LE (static_cast<double> (written.size ()), seconds * 21 * 140) << written.size ();
  EXPECT_LE (written.size (), 64u * 1024u) << "took " << seconds << " s";
  std::istringstream lines (written);
  for (std::string line; std::getline (lines, line);)
    {
      // The forged text may appear inside a line, but must not begin one.
      EXPECT_NE (line.rfind ("FAKE:", 0), 0u) << line;
      EXPECT_EQ (line.find ('\x1B'), std::string::npos) << line;
    }
  // The doubled backslashes match the characters \x0A and \x1B as the log spells them: control
  // bytes are written out as text, and the rest of the request stays readable.
  EXPECT_NE (written.find ("LISTED-PC\\x0AFAKE: Initialize locator at port 1\\x0A\\x1B[2J"),
             std::string::npos) << written.substr (0, 2000);
}

TEST_F (Ace_Host_Answering, HostileDataFilesNeitherStopNorGrowTheService)
{
  auto &host = service_->host;
  auto &client = service_->client;
  auto &data = service_->data;
  unsigned short const port = service_->port;
  // Measured once the service has answered, so the memory it needs for starting and for a first
  // request is already included.
  long const resident_before = resident_kib_of (host.pid ());

  auto const acl = data.folder () / "ComputerACL.list";
  auto const ini = data.folder () / "Login.ini";
  // `file` is the path that `make` replaces; it also decides whether the requests of this step
  // should be answered.
  struct Step { const char *what; std::function<void ()> make; std::filesystem::path file; };
  const Step steps[] = {
    {"access list a FIFO", [&] { ::mkfifo (acl.c_str (), 0644); }, acl},
    {"access list a link to /dev/zero",
     [&] { std::filesystem::create_symlink ("/dev/zero", acl); }, acl},
    {"access list a link to /dev/urandom",
     [&] { std::filesystem::create_symlink ("/dev/urandom", acl); }, acl},
    {"access list a folder", [&] { std::filesystem::create_directory (acl); }, acl},
    {"options file a FIFO", [&] { ::mkfifo (ini.c_str (), 0644); }, ini},
    {"options file a link to /dev/zero",
     [&] { std::filesystem::create_symlink ("/dev/zero", ini); }, ini},
    {"options file a folder", [&] { std::filesystem::create_directory (ini); }, ini},
  };
  for (const Step &step : steps)
    {
      SCOPED_TRACE (step.what);
      // remove_all deletes a symbolic link itself and not its target, and it also handles the
      // FIFOs, folders and plain files used here.
      std::filesystem::remove_all (step.file);
      step.make ();
      // Nobody writes to the FIFOs, so a service that opened one in the ordinary blocking way
      // would hang at the first request; the later ones show that it goes on serving.
      for (int i = 0; i < 5; ++i)
        {
          client.send (port, "0,7,x,LISTED-PC");
          // For the access list silence is expected and the whole wait is spent each time, so it
          // is kept at 200 ms; for the options file a reply ends the wait early.
          std::optional<std::string> reply = client.receive (step.file == acl ? 200 : 1000);
          // The two files fail in opposite directions: without a usable access list nobody is
          // answered, while without a usable options file the defaults apply and the request is
          // answered.
          EXPECT_EQ (reply.has_value (), step.file == ini) << "the options file's defaults";
        }
      // This has to come before write_acl, which would otherwise open the FIFO, or write through
      // the link to the device.
      std::filesystem::remove_all (step.file);
      if (step.file == acl)
        data.write_acl (u"LISTED-PC\r\n");
      // Back to a plain file: answered again within a second.
      client.send (port, "0,8,x,LISTED-PC");
      EXPECT_TRUE (client.receive (1000).has_value ()) << host.log ();
    }
  EXPECT_NE (host.log ().find ("Access list " + acl.string ()
                               + " is not a regular file, so it is not used\n"),
             std::string::npos) << host.log ();
  // Both values are in KiB, so the bound is 4 MiB. /dev/zero and /dev/urandom have no end, and
  // reading either of them whole would go far beyond it.
  EXPECT_LT (resident_kib_of (host.pid ()) - resident_before, 4 * 1024) << "no growth";
}

TEST (Ace_Host, CompiledCatalogueTranslatesTheServicesLines)
{
  if (!have_ace_host ())
    GTEST_SKIP () << "ace_netsvcs is not installed (Debian package ace-netsvcs)";
  Program_Data data;
  data.write_acl (u"LISTED-PC");
  unsigned short const port = free_udp_port ();
  // The catalogue directory "locale" is relative to the host's working directory.
  Service_Host host (AGENT_PLUGIN, "locator -p " + std::to_string (port),
                     data.folder ().parent_path (), {},
                     {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "de"}}, std::filesystem::path (AGENT_CATALOGUE_DIR));
  // Finding the German text with the port in it shows that the catalogue was found and that the
  // arguments are still filled in after translation.
  ASSERT_TRUE (host.logged ("Lokator auf Port " + std::to_string (port) + " gestartet\n"))
    << host.log ();
  Udp_Client client;
  ASSERT_TRUE (ask_until_answered (client, port, "0,7,x,LISTED-PC").has_value ());
  std::string const peer = "127.0.0.1:" + std::to_string (client.port ());
  EXPECT_TRUE (host.logged ("Gegenstelle (" + peer + ") sucht nach Rechnern.\n")) << host.log ();
  // A message without a translation stays as it is.
  EXPECT_TRUE (host.logged ("recv from " + peer + " 0,7,x,LISTED-PC .\n")) << host.log ();
}

TEST (Ace_Host, FirstGenerationAnswersAnEmptyDatagramWithTheHostName)
{
  if (!have_ace_host ())
    GTEST_SKIP () << "ace_netsvcs is not installed (Debian package ace-netsvcs)";
  Program_Data data;  // no access list: the first generation reads none
  unsigned short const port = free_udp_port ();
  Service_Host host (AGENT_PLUGIN_GEN1, "locator -p " + std::to_string (port),
                     data.folder ().parent_path ());
  Udp_Client client;
  // This generation replies with the bare host name, without the leading 1 and the number that the
  // other one sends.
  EXPECT_EQ (ask_until_answered (client, port, ""), expected_host_name ()) << host.log ();
  client.send (port, "anything at all");
  EXPECT_EQ (client.receive (2000), expected_host_name ());
}

namespace
{
  /// Two network namespaces joined by a veth pair on 10.77.0.0/24: the service's side at
  /// 10.77.0.1 and the requester's at 10.77.0.2. Removed with everything in them at the end.
  class Namespace_Pair
  {
  public:
    // The process id in the names keeps test programs running at the same time apart. The steps
    // depend on their order: both namespaces must exist before the veth pair, whose far end is
    // created directly in the second one, and the interfaces must exist before they get addresses.
    // "brd +" derives the broadcast address from the prefix, here 10.77.0.255.
    Namespace_Pair ()
      : service_ ("agsv" + std::to_string (::getpid ())),
        peer_ ("agpr" + std::to_string (::getpid ()))
    {
      const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", service_},
        {"ip", "netns", "add", peer_},
        {"ip", "-n", service_, "link", "add", "vsvc", "type", "veth", "peer", "name", "vpeer",
         "netns", peer_},
        {"ip", "-n", service_, "addr", "add", "10.77.0.1/24", "brd", "+", "dev", "vsvc"},
        {"ip", "-n", peer_, "addr", "add", "10.77.0.2/24", "brd", "+", "dev", "vpeer"},
        {"ip", "-n", service_, "link", "set", "lo", "up"},
        {"ip", "-n", peer_, "link", "set", "lo", "up"},
        {"ip", "-n", service_, "link", "set", "vsvc", "up"},
        {"ip", "-n", peer_, "link", "set", "vpeer", "up"},
      };
      for (const auto &step : steps)
        {
          Run_Result r = run (step);
          if (r.status != 0)
            {
              // Only the first two steps have "netns" as their second word; the others have "-n"
              // there.
              failed_ = step[1] == "netns" ? "ip netns add failed" : "setting up the veth pair failed";
              return;
            }
          // Set from the first success on, so a later failure still has the destructor delete what
          // was made, while a failure of the very first step leaves nothing to delete.
          made_ = true;
        }
    }

    ~Namespace_Pair ()
    {
      if (made_)
        {
          run ({"ip", "netns", "del", service_});
          run ({"ip", "netns", "del", peer_});
        }
    }

    const std::string &failed () const { return failed_; }
    std::vector<std::string> in_service () const { return {"ip", "netns", "exec", service_}; }
    std::vector<std::string> in_peer () const { return {"ip", "netns", "exec", peer_}; }

  private:
    std::string service_, peer_;
    std::string failed_;
    bool made_ = false;
  };
}

TEST (Namespaces, BroadcastFromTheNeighbourIsAnsweredUnlessEthernetIsOff)
{
  if (!have_ace_host ())
    GTEST_SKIP () << "ace_netsvcs is not installed (Debian package ace-netsvcs)";
  if (::geteuid () != 0)
    GTEST_SKIP () << "network namespaces need root; skipped";
  // Declared before the service host, so the host is stopped before its namespace is deleted.
  Namespace_Pair net;
  if (!net.failed ().empty ())
    GTEST_SKIP () << "cannot make network namespaces here: " << net.failed ();

  Program_Data data;
  data.write_acl (u"NEIGHBOUR");
  // In its own UTS namespace the service has a known name; it listens on the default port.
  std::vector<std::string> prefix = net.in_service ();
  // sh takes the first word after the script as $0 and the rest as $@, so the words Service_Host
  // appends become the command to run. exec replaces the shell with the host, which leaves no
  // shell in between when the child is stopped. The new name holds only inside the UTS namespace
  // and does not rename the machine.
  prefix.insert (prefix.end (), {"unshare", "--uts", "sh", "-c",
                                 "hostname agent-ns && exec \"$0\" \"$@\""});
  Service_Host host (AGENT_PLUGIN, "locator", data.folder ().parent_path (), prefix);
  ASSERT_TRUE (host.logged ("Initialize locator at port 10003\n")) << host.log ();

  // Runs locate-hosts on the requester's side. No port is given, so both programs have to agree on
  // the default.
  auto locate = [&] (std::vector<std::string> args) {
    std::vector<std::string> argv = net.in_peer ();
    argv.insert (argv.end (), {AGENT_LOCATE_HOSTS, "--json", "-n", "NEIGHBOUR"});
    argv.insert (argv.end (), args.begin (), args.end ());
    return run (argv);
  };
  // Unicast first, until the service is up.
  ASSERT_TRUE (eventually ([&] { return locate ({"-t", "200", "10.77.0.1"}).status == 0; }))
    << host.log ();

  // No address given: a broadcast on the neighbour's interface, answered by unicast.
  Run_Result const found = locate ({"-t", "700", "-s", "77"});
  ASSERT_EQ (found.status, 0) << found.output << host.log ();
  auto const replies = nlohmann::json::parse (found.output);
  // Exactly one entry: the broadcast must not bring a second reply from the same host.
  ASSERT_EQ (replies.size (), 1u) << found.output;
  EXPECT_EQ (replies[0]["address"], "10.77.0.1");
  EXPECT_EQ (replies[0]["port"], 10003);
  EXPECT_EQ (replies[0]["number"], 77);
  EXPECT_EQ (replies[0]["host"], "agent-ns");
  EXPECT_NE (host.log ().find ("Local service ip is 10.77.0.1 .\n"), std::string::npos);
  EXPECT_NE (host.log ().find ("recv from 10.77.0.2:"), std::string::npos);

  // A second address on the same interface: asked there, the service answers from there.
  std::vector<std::string> add = net.in_service ();
  add.insert (add.end (), {"ip", "addr", "add", "10.77.0.3/24", "dev", "vsvc"});
  ASSERT_EQ (run (add).status, 0);
  Run_Result const secondary = locate ({"-t", "700", "-s", "78", "10.77.0.3"});
  ASSERT_EQ (secondary.status, 0) << secondary.output << host.log ();
  auto const from_secondary = nlohmann::json::parse (secondary.output);
  ASSERT_EQ (from_secondary.size (), 1u) << secondary.output;
  EXPECT_EQ (from_secondary[0]["address"], "10.77.0.3");
  EXPECT_EQ (from_secondary[0]["number"], 78);

  // Wired interfaces switched off: the next request is refused, no restart needed.
  data.write_login_ini ("[AGENT-OPTIONS]\nEthernet=FALSE\n");
  // Earlier requests have left "recv from" lines in the log, so only the text after this point may
  // be searched for their absence.
  std::size_t const before = host.log ().size ();
  Run_Result const silent = locate ({"-t", "700"});
  EXPECT_EQ (silent.status, 1) << silent.output;
  // With --json, silence is still valid JSON, an array without elements, although the status is 1.
  EXPECT_EQ (nlohmann::json::parse (silent.output).size (), 0u);
  std::string const after = host.log ().substr (before);
  // This line shows that the request did reach the service. Without it, the silence could as well
  // come from a lost datagram.
  EXPECT_NE (after.find ("Local service ip is 10.77.0.1 .\n"), std::string::npos) << after;
  EXPECT_EQ (after.find ("recv from"), std::string::npos) << after;
}

TEST (Locate_Hosts, BadArgumentsAreRefusedBeforeAnythingIsSent)
{
  // Each entry is a complete argument list. Among them are ports outside 1 to 65535, a negative
  // timeout, a number of five digits, and names that are 25 characters long or contain a blank.
  // Most keep a valid address at the end, so it is the option in front that gets refused.
  const std::vector<std::vector<std::string>> cases = {
    {"-p", "0", "127.0.0.1"},
    {"-p", "70000", "127.0.0.1"},
    {"-t", "-5", "127.0.0.1"},
    {"-s", "10000", "127.0.0.1"},
    {"-n", "A-NAME-OF-TWENTY-FIVE-CHS", "127.0.0.1"},
    {"-n", "TWO WORDS", "127.0.0.1"},
    {"-n", "", "127.0.0.1"},
    {"not-an-address"},
    {"--unknown"},
  };
  for (const auto &args : cases)
    {
      std::vector<std::string> argv = {AGENT_LOCATE_HOSTS};
      argv.insert (argv.end (), args.begin (), args.end ());
      SCOPED_TRACE (args.front ());
      Run_Result const r = run (argv);
      // Status 2 sets a refusal apart from 1, which means that a search was made and nobody
      // answered.
      EXPECT_EQ (r.status, 2);
      EXPECT_EQ (r.output, "") << "nothing is listed";
    }
}
