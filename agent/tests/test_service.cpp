// The service object's life: option parsing in init, opening and registering the endpoint,
// handle_close and destruction, the factory pair, the host name, and the catalogue binding.
#include "agent/common/lib_intl.h"
#include "probe.h"
#include "support.h"

#include <ace/Reactor.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace agent_test;

namespace
{
  /// Runs init with `args` after the leading word and returns its result and log.
  int run_init (Probe &service, std::vector<std::string> args, Log_Capture &capture)
  {
    // init takes a writable, null-terminated argument vector like main's, so each string is copied
    // into a buffer of its own. The pointers are collected once all copies are made, and they stay
    // valid only until this function returns.
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    for (std::string &a : args)
      storage.emplace_back (a.c_str (), a.c_str () + a.size () + 1);
    for (auto &s : storage)
      argv.push_back (s.data ());
    argv.push_back (nullptr);
    (void) capture;
    return service.init (static_cast<int> (args.size ()), argv.data ());
  }
}

struct Option_Case
{
  std::vector<std::string> argv;
  unsigned port;
};

TEST (Service_Init, PortOptionIsParsedAsTheServiceArgumentsPromise)
{
  // The last port option wins, whichever spelling it has, and the value is cut to 16 bits: 70000 -
  // 65536 gives 4464. Text that is no number counts as 0. In the row that starts with "-p", 4714
  // is left over as a plain word, so the default 10003 stands.
  const Option_Case cases[] = {
    {{"locator"}, 10003},
    {{"locator", "-p", "4711", "-p", "0"}, 0},
    {{"locator", "-p", "70000"}, 4464},
    {{"locator", "-p", "abc"}, 0},
    {{"locator", "--port", "0"}, 0},
    {{"locator", "--port=4712"}, 4712},
    {{"locator", "-p4713", "--port", "0"}, 0},
    {{"-p", "4714"}, 10003},                 // argv[0] is never an option
    {{"locator", "-x", "-p", "0"}, 0},       // unknown options are skipped
    {{"locator", "extra", "-p", "0"}, 0},    // words between options are permuted away
    {{"locator", "-p"}, 10003},              // a missing argument is skipped
  };
  for (const Option_Case &c : cases)
    {
      std::string joined;
      for (const std::string &a : c.argv)
        joined += "'" + a + "' ";
      SCOPED_TRACE (joined);
      Probe service;
      Log_Capture capture;
      int const result = run_init (service, c.argv, capture);
      ASSERT_FALSE (capture.lines.empty ());
      const Log_Line &start = capture.lines[0];
      EXPECT_EQ (start.text, "Initialize locator at port " + std::to_string (c.port) + "\n");
      EXPECT_EQ (start.priority, static_cast<unsigned long> (LM_INFO));
      EXPECT_EQ (start.status, 0);
      EXPECT_EQ (start.file, "agent/locator/Locate_Service.cpp");
      // init may fail here without failing the test, because a fixed port such as 10003 can be
      // taken on the machine. The start line is checked in either case, the bound port only when
      // init returned 0.
      if (result == 0 && c.port != 0)
        {
          EXPECT_EQ (service.port (), c.port);
        }
      if (result == 0 && c.port == 0)
        {
          EXPECT_NE (service.port (), 0u) << "port 0 lets the system choose";
        }
    }
}

TEST (Service_Init, PortInUseFailsWithTheErrorLineAndLeavesTheObjectClosed)
{
  // The holder takes whatever port the system picks, since a.sin_port is zero at the bind;
  // getsockname then reads the number back. It has to stay open until init has returned, or the
  // port would be free again.
  int holder = ::socket (AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl (INADDR_ANY);
  ASSERT_EQ (::bind (holder, reinterpret_cast<sockaddr *> (&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname (holder, reinterpret_cast<sockaddr *> (&a), &len);
  unsigned const port = ntohs (a.sin_port);

  Probe service;
  Log_Capture capture;
  EXPECT_EQ (run_init (service, {"locator", "-p", std::to_string (port)}, capture), -1);
  ::close (holder);
  ASSERT_EQ (capture.lines.size (), 2u);
  EXPECT_EQ (capture.lines[1].text, "Unable to open UDP port " + std::to_string (port)
                                      + " for locator: Address already in use\n");
  EXPECT_EQ (capture.lines[1].priority, static_cast<unsigned long> (LM_ERROR));
  EXPECT_EQ (capture.lines[1].status, -1);
  EXPECT_EQ (capture.lines[1].file, "agent/locator/Locate_Handler_T.cpp");
  EXPECT_EQ (service.get_handle (), ACE_INVALID_HANDLE);
}

TEST (Service_Lifecycle, HandleCloseReleasesOnceAndTheSecondCallDoesNothing)
{
  Probe service;
  EXPECT_EQ (service.reactor (), ACE_Reactor::instance ());
  EXPECT_EQ (service.get_handle (), ACE_INVALID_HANDLE);
  Log_Capture capture;
  ASSERT_EQ (run_init (service, {"locator", "-p", "0"}, capture), 0);
  // The handle is kept in a local because handle_close resets the service's own copy, and the
  // reactor is asked about this number again afterwards.
  ACE_HANDLE const handle = service.get_handle ();
  ASSERT_NE (handle, ACE_INVALID_HANDLE);
  ACE_Event_Handler *found = nullptr;
  // handler returns 0 and fills found when something is registered for the handle, and -1 when
  // nothing is.
  EXPECT_EQ (ACE_Reactor::instance ()->handler (handle, ACE_Event_Handler::READ_MASK, &found), 0);
  EXPECT_EQ (found, &service);

  EXPECT_EQ (service.handle_close (ACE_INVALID_HANDLE, ACE_Event_Handler::ALL_EVENTS_MASK), 0);
  EXPECT_EQ (service.get_handle (), ACE_INVALID_HANDLE);
  EXPECT_EQ (service.reactor (), nullptr);
  EXPECT_EQ (ACE_Reactor::instance ()->handler (handle, ACE_Event_Handler::READ_MASK, &found), -1);

  // A repeat must be harmless because destruction runs handle_close as well: here it finds neither
  // handle nor reactor and still returns 0.
  EXPECT_EQ (service.handle_close (ACE_INVALID_HANDLE, ACE_Event_Handler::ALL_EVENTS_MASK), 0);
  // The one line is init's start line. With neither an address nor an interface chosen, a
  // successful init logs nothing more.
  EXPECT_TRUE (capture.lines.size () == 1u) << "closing logs nothing";
}

TEST (Service_Factory, FactoryHandsOutADeleterThatAcceptsNullAndUnregisters)
{
  ACE_Service_Object_Exterminator deleter = nullptr;
  ACE_Service_Object *object = _make_Locate_Service (&deleter);
  ASSERT_NE (object, nullptr);
  ASSERT_NE (deleter, nullptr);
  deleter (nullptr);  // does nothing

  char arg0[] = "locator", arg1[] = "-p", arg2[] = "0";
  char *argv[] = {arg0, arg1, arg2, nullptr};
  Log_Capture capture;
  ASSERT_EQ (object->init (3, argv), 0);
  ACE_HANDLE const handle = object->get_handle ();
  // Destruction runs handle_close: the reactor must not keep a pointer to the freed object.
  deleter (object);
  ACE_Event_Handler *found = nullptr;
  EXPECT_EQ (ACE_Reactor::instance ()->handler (handle, ACE_Event_Handler::READ_MASK, &found), -1);

  // The factory also accepts a null pointer in place of the deleter's address. The deleter
  // obtained earlier serves here, as it is not tied to the first object.
  ACE_Service_Object *second = _make_Locate_Service (nullptr);
  ASSERT_NE (second, nullptr);
  deleter (second);
}

namespace
{
  int host_fits (char *name, std::size_t len) { std::strncpy (name, "alpha", len); return 0; }
  int host_fails (char *name, std::size_t len)
  {
    // The whole buffer is filled and no terminator is left, so the expected "BETA" and "" hold
    // only if the service discards what a failed source wrote.
    std::memset (name, 'X', len);  // what a failing source may leave behind
    errno = ENAMETOOLONG;
    return -1;
  }
  bool computer_beta (char *name, unsigned long *size)
  {
    std::strcpy (name, "BETA");
    *size = 4;
    return true;
  }
  bool computer_fails (char *, unsigned long *)
  {
    errno = EIO;
    return false;
  }
}

TEST (Service_Host_Name, NameComesFromTheHostNameThenTheComputerNameElseIsEmpty)
{
  struct Case
  {
    agent_system::Host_Name_Source host;
    agent_system::Computer_Name_Source computer;
    const char *expected;
    int expected_errno;
  };
  // In the first row the computer source would fail, which does not matter, as it is only the
  // fallback. In the last row both fail and errno is EIO, from the computer name, and not
  // ENAMETOOLONG, from the host name tried before it.
  const Case cases[] = {
    {host_fits, computer_fails, "alpha", 0},
    {host_fails, computer_beta, "BETA", 0},
    {host_fails, computer_fails, "", EIO},
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.expected);
      // The sources must be in place before the Probe is constructed, because the constructor is
      // what reads the name.
      agent_system::set_host_name_sources (c.host, c.computer);
      errno = 0;
      Probe service;
      int const after = errno;
      EXPECT_STREQ (service.host_name (), c.expected);
      if (c.expected_errno != 0)
        {
          EXPECT_EQ (after, c.expected_errno);
        }
    }
  // Null pointers bring back the system's own sources, which the next test depends on.
  agent_system::set_host_name_sources (nullptr, nullptr);
}

TEST (Service_Host_Name, LongSystemHostNameFallsBackToTheCutComputerName)
{
  // A host name of its own needs a UTS namespace: done in a child so that ours is untouched.
  int const code = exit_code_in_child ([] {
    if (::unshare (CLONE_NEWUTS) != 0)
      return 77;
    // The name has 33 characters, which the kernel accepts; its first 15 are "discovery-host-",
    // the part expected below. sethostname takes a length, so the terminator is left out.
    const char long_name[] = "discovery-host-number-one.example";
    if (::sethostname (long_name, sizeof long_name - 1) != 0)
      return 77;
    Probe service;
    // The child reports through its exit code alone: 0 for a match, 1 for a mismatch, and 77 when
    // the namespace or its name could not be set, which the parent turns into a skip.
    return std::strcmp (service.host_name (), "discovery-host-") == 0 ? 0 : 1;
  });
  if (code == 77)
    GTEST_SKIP () << "cannot make a UTS namespace here (needs CAP_SYS_ADMIN)";
  EXPECT_EQ (code, 0) << "host_name_ is not the 15-character computer name";
}

TEST (Lib_Intl, BindingPointsTheHookAtDgettextOrLeavesItAsTheRulesSay)
{
  lib_intl_dgettext = lib_intl_identity;
  {
    // A scope of its own keeps this warning out of the capture below, which must still be empty at
    // the end.
    Log_Capture capture;
    EXPECT_EQ (lib_intl_init_from ("libnot-there.so.9", "locator", "locale"), -1);
    ASSERT_EQ (capture.lines.size (), 1u);
    EXPECT_EQ (capture.lines[0].text.rfind ("Unable to load libnot-there.so.9: ", 0), 0u)
      << capture.lines[0].text;
    EXPECT_EQ (capture.lines[0].priority, static_cast<unsigned long> (LM_WARNING));
    EXPECT_EQ (capture.lines[0].status, -1);
    EXPECT_EQ (capture.lines[0].file, "agent/common/lib_intl.cpp");
    EXPECT_EQ (lib_intl_dgettext, &lib_intl_identity);
  }

  Log_Capture capture;
  EXPECT_EQ (lib_intl_init ("locator", "locale"), 0);
  lib_intl_function const bound = lib_intl_dgettext;
  EXPECT_NE (bound, &lib_intl_identity);
  EXPECT_STREQ (bound ("locator", "untranslated text"), "untranslated text");

  // A library without bindtextdomain: the hook keeps its value.
  EXPECT_EQ (lib_intl_init_from (AGENT_FAKE_NO_INTL, "locator", "locale"), -1);
  EXPECT_EQ (lib_intl_dgettext, bound);

  // With bindtextdomain but without dgettext: back to the identity.
  EXPECT_EQ (lib_intl_init_from (AGENT_FAKE_INTL, "locator", "locale"), -1);
  // The hook held bound until this call, so the return to the identity is a visible change.
  EXPECT_EQ (lib_intl_dgettext, &lib_intl_identity);

  // No domain: bindtextdomain is not needed, dgettext still is.
  EXPECT_EQ (lib_intl_init_from ("libc.so.6", nullptr, "locale"), 0);
  EXPECT_NE (lib_intl_dgettext, &lib_intl_identity);
  EXPECT_TRUE (capture.lines.empty ()) << "only a missing library is reported";
  lib_intl_dgettext = lib_intl_identity;
}

TEST (Service_Init, OneAddressOrOneInterfaceCanBeChosenAndABadOneFailsInit)
{
  struct Case
  {
    std::vector<std::string> argv;
    int result;
    std::string line;  ///< the last line logged
    std::string bound; ///< the endpoint's local address when it opened
  };
  const Case cases[] = {
    {{"locator", "-p", "0", "-a", "127.0.0.2"}, 0,
     "Locator listens on address 127.0.0.2, interface (all)\n", "127.0.0.2"},
    {{"locator", "--address=127.0.0.3", "-p", "0"}, 0,
     "Locator listens on address 127.0.0.3, interface (all)\n", "127.0.0.3"},
    {{"locator", "-p", "0", "--interface", "lo"}, 0,
     "Locator listens on address 0.0.0.0, interface lo\n", "0.0.0.0"},
    {{"locator", "-p", "0", "-a", "localhost"}, -1,
     "Unable to use localhost as the address of locator: it is no IPv4 address\n", ""},
    {{"locator", "-p", "0", "-a", "127.0.0.1.5"}, -1,
     "Unable to use 127.0.0.1.5 as the address of locator: it is no IPv4 address\n", ""},
    {{"locator", "-p", "0", "-i", "nosuchif0"}, -1,
     "Unable to bind locator to interface nosuchif0: No such device\n", ""},
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.line);
      Probe service;
      Log_Capture capture;
      EXPECT_EQ (run_init (service, c.argv, capture), c.result);
      ASSERT_GE (capture.lines.size (), 2u);
      EXPECT_EQ (capture.lines.back ().text, c.line);
      if (c.result == 0)
        {
          ACE_INET_Addr local;
          // Choosing an interface does not narrow the address, so with lo the socket still reports
          // 0.0.0.0.
          service.socket_local (local);
          char text[32] = "";
          local.get_host_addr (text, sizeof text);
          EXPECT_EQ (std::string (text), c.bound);
        }
      else
        {
          EXPECT_EQ (capture.lines.back ().priority, static_cast<unsigned long> (LM_ERROR));
          EXPECT_EQ (service.get_handle (), ACE_INVALID_HANDLE) << "nothing left open";
        }
    }
}

TEST (Service_Init, AServiceOnOneAddressHearsOnlyRequestsSentToIt)
{
  Probe service;
  Log_Capture capture;
  ASSERT_EQ (run_init (service, {"locator", "-p", "0", "-a", "127.0.0.2"}, capture), 0);
  Udp_Client client;
  // The request to the other address goes first because nothing reads the socket here: one that
  // arrived would stay queued and keep the handle readable. The silence has to last the full 200
  // ms, while the 2000 ms are only a limit.
  client.send (service.port (), "0,7,x,A", "127.0.0.1");
  EXPECT_FALSE (wait_readable (service.get_handle (), 200));
  client.send (service.port (), "0,7,x,A", "127.0.0.2");
  EXPECT_TRUE (wait_readable (service.get_handle (), 2000));
}
