// The POSIX stand-ins of the discovery service: the profile reader's rules, the conversion
// to UTF-16, the data folder, and the adapter list of the real system.
#include "agent/system/adapter_list.h"
#include "agent/system/code_page.h"
#include "agent/system/data_folder.h"
#include "agent/system/profile.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace agent_test;

// Table-driven and direct checks of the agent_system helpers, each comparing a result with a fixed
// expectation. The profile test writes an ini file afresh for each row and reads one key from it.
// The code page and data folder tests steer the code through process-wide environment variables,
// so each must set its variable before the call it checks. The adapter test reads the real
// machine, so it checks the form of the entries and not their values.
struct Profile_Case
{
  const char *what;
  // nullopt means that no file exists at all.
  std::optional<std::string> file;
  const char *section;
  const char *key;
  // Buffer size passed to the reader, terminator included: 5 holds "TRUE" and cuts "TRUEx" to it.
  std::size_t size;
  std::string expected;
};

TEST (Profile, ValuesAreReadByThePlatformsRules)
{
  Temp_Dir dir;
  // Ethernet stands twice so that the first value must win, and the section returns in lower case
  // after [Other] so that its keys must still be found.
  const std::string ini = "[AGENT-OPTIONS]\nEthernet =  FALSE  \nWireless=TRUEx\nEmpty=\n"
                          "Ethernet=second\n[Other]\nKey=other\n[agent-options]\nLate=yes\n";
  const Profile_Case cases[] = {
    {"missing file gives the default", std::nullopt, "AGENT-OPTIONS", "Ethernet", 5, "TRUE"},
    {"value trimmed", ini, "AGENT-OPTIONS", "Ethernet", 16, "FALSE"},
    {"names without regard to case", ini, "agent-options", "ETHERNET", 16, "FALSE"},
    {"value cut to the buffer", ini, "AGENT-OPTIONS", "Wireless", 5, "TRUE"},
    {"whole value with room", ini, "AGENT-OPTIONS", "Wireless", 16, "TRUEx"},
    {"empty value", ini, "AGENT-OPTIONS", "Empty", 5, ""},
    {"missing key gives the default", ini, "AGENT-OPTIONS", "Missing", 5, "TRUE"},
    {"key of another section", ini, "AGENT-OPTIONS", "Key", 5, "TRUE"},
    {"section met again later", ini, "AGENT-OPTIONS", "Late", 5, "yes"},
    {"default cut too", std::nullopt, "S", "K", 3, "TR"},
    {"line without '=' is no key", "[S]\nK\n", "S", "K", 5, "TRUE"},
  };
  for (const Profile_Case &c : cases)
    {
      SCOPED_TRACE (c.what);
      auto const path = dir.path () / "Login.ini";
      // Rows share one path, and a row without a file would otherwise read the file of the row
      // before.
      std::filesystem::remove (path);
      if (c.file)
        write_bytes (path, *c.file);
      char out[32];
      // Filling with '#' makes a misplaced terminator show up as extra characters in the
      // comparison.
      std::memset (out, '#', sizeof out);
      std::size_t n = agent_system::profile_string (c.section, c.key, "TRUE", out, c.size,
                                                      path.c_str ());
      EXPECT_EQ (std::string (out), c.expected);
      // The count leaves out the terminator: "TRUEx" in a buffer of 5 returns 4.
      EXPECT_EQ (n, c.expected.size ());
    }
}

TEST (Code_Page, NarrowTextBecomesUtf16WithReplacementForBadBytes)
{
  ::setenv ("LC_ALL", "C", 1);
  EXPECT_EQ (agent_system::narrow_codeset (), "UTF-8") << "plain ASCII is taken as UTF-8";
  EXPECT_EQ (agent_system::narrow_to_utf16 ("PC-1"), u"PC-1");
  EXPECT_EQ (agent_system::narrow_to_utf16 ("Z\xC3\xBCrich \xE2\x82\xAC"), u"Z\u00FCrich \u20AC");
  // The literal is split because 'b' is a hex digit and would be taken into the \xFF escape.
  EXPECT_EQ (agent_system::narrow_to_utf16 ("a\xFF" "b"), u"a\uFFFD" "b");
  // 0xC3 announces a second byte that never comes, which gives one U+FFFD.
  EXPECT_EQ (agent_system::narrow_to_utf16 ("cut\xC3"), u"cut\uFFFD");
  EXPECT_EQ (agent_system::narrow_to_utf16 (""), u"");
  std::string long_name (1000, 'n');
  EXPECT_EQ (agent_system::narrow_to_utf16 (long_name.c_str ()).size (), 1000u);
  ::unsetenv ("LC_ALL");
}

TEST (Data_Folder, ProgramDataOrVarLibFollowedByTheServicesFolder)
{
  const char *saved = std::getenv ("PROGRAMDATA");
  // Copied, since setenv may invalidate the pointer from getenv.
  std::optional<std::string> keep = saved ? std::optional<std::string> (saved) : std::nullopt;
  ::setenv ("PROGRAMDATA", "/srv/data", 1);
  EXPECT_EQ (agent_system::data_folder (), "/srv/data/Velto-Agent");
  ::setenv ("PROGRAMDATA", "", 1);
  // An empty variable counts as unset.
  EXPECT_EQ (agent_system::data_folder (), "/var/lib/Velto-Agent");
  ::unsetenv ("PROGRAMDATA");
  EXPECT_EQ (agent_system::data_folder (), "/var/lib/Velto-Agent");
  if (keep)
    ::setenv ("PROGRAMDATA", keep->c_str (), 1);

  Temp_Dir dir;
  EXPECT_TRUE (agent_system::create_folder ((dir.path () / "made").string ()));
  // An existing folder is a success, so the call can be repeated.
  EXPECT_TRUE (agent_system::create_folder ((dir.path () / "made").string ()));
  // Only the last path component is created; a missing parent fails.
  EXPECT_FALSE (agent_system::create_folder ((dir.path () / "no" / "parent").string ()));
  write_bytes (dir.path () / "file", "x");
  EXPECT_FALSE (agent_system::create_folder ((dir.path () / "file").string ()));
}

TEST (Adapter_List, SystemListHasNoLoopbackAndEveryEntryIsDottedText)
{
  auto const list = agent_system::load_adapter_list ();
  if (!list)
    GTEST_SKIP () << "this machine has no IPv4 interface but loopback";
  for (const agent_system::Adapter &a : *list)
    {
      EXPECT_NE (a.name, "lo");
      EXPECT_FALSE (a.addresses.empty ());
      for (const agent_system::Adapter_Address &e : a.addresses)
        {
          unsigned x[4];
          // x keeps the address until the loopback check below; parsing the mask then overwrites
          // it.
          EXPECT_EQ (std::sscanf (e.address.c_str (), "%u.%u.%u.%u", &x[0], &x[1], &x[2], &x[3]), 4);
          EXPECT_NE (x[0], 127u) << a.name;
          EXPECT_EQ (std::sscanf (e.mask.c_str (), "%u.%u.%u.%u", &x[0], &x[1], &x[2], &x[3]), 4);
        }
    }
}
