// Discovery requests through handle_input on a real loopback socket, with the adapter list
// substituted and the data folder in a temporary PROGRAMDATA: what is answered, what is
// refused, and the lines logged on the way.
#include "agent/service/request_limits.h"
#include "probe.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

using namespace agent_test;

namespace
{
  // The list opens with a byte-order mark, which must not become part of LISTED-PC.
  // ABCDEFGHIJKLMNOPQRSTUVWX is 24 characters, the longest name a request can carry, and the last
  // entry checks a name beyond ASCII.
  const std::u16string default_acl
    = u"\uFEFFLISTED-PC\r\nHOSTA\r\nABCDEFGHIJKLMNOPQRSTUVWX\r\nZ\u00FCrich-PC\r\n";

  // Runs each test against a fresh service on a port the system chooses. Requests go out over
  // loopback and handle_input is called directly, so the log lines of one request can be told from
  // those of the next.
  class Request_Test : public ::testing::Test
  {
  protected:
    void SetUp () override
    {
      service_ = std::make_unique<Probe> ();
      char arg0[] = "locator", arg1[] = "-p", arg2[] = "0";
      char *argv[] = {arg0, arg1, arg2};
      Log_Capture quiet;
      ASSERT_EQ (service_->init (3, argv), 0);
      // Several tests send far more than 20 lines' worth of requests in a second and look for
      // particular lines; with the limit in force some would be held back.
      service_->lift_log_limit ();
    }

    struct Outcome
    {
      std::optional<std::string> reply;
      std::string replied_from;
      std::vector<Log_Line> log;
    };

    Outcome exchange (const std::string &request) { return exchange (client_, request); }

    // Plays one request through: send, wait until it is readable, handle it once, then collect the
    // reply. A request without a reply costs the full 100 ms wait, and a reply left unread would
    // be taken for the next request's.
    Outcome exchange (const Udp_Client &client, const std::string &request,
                      const char *to_address = "127.0.0.1")
    {
      client.send (service_->port (), request, to_address);
      EXPECT_TRUE (wait_readable (service_->get_handle (), 2000)) << "request never arrived";
      Outcome outcome;
      {
        Log_Capture capture;
        // The capture closes before the reply is read, so outcome.log holds just what handling
        // this request wrote. A result of 0 is required even for refusals, because -1 would make
        // an ACE reactor remove the handler.
        EXPECT_EQ (service_->handle_input (service_->get_handle ()), 0);
        outcome.log = capture.lines;
      }
      // The reply, if any, was sent on loopback before handle_input returned.
      if (auto got = client.receive_from (100))
        {
          outcome.reply = got->first;
          outcome.replied_from = got->second;
        }
      return outcome;
    }

    std::string peer () const { return "127.0.0.1:" + std::to_string (client_.port ()); }

    // The substituted folder, adapters and host name are built before SetUp creates the service,
    // and the service is destroyed before they are.
    Program_Data data_;
    Fake_Adapters adapters_;
    Fixed_Host_Name host_;
    Udp_Client client_;
    std::unique_ptr<Probe> service_;
  };

  bool logged (const std::vector<Log_Line> &log, const std::string &text)
  {
    for (const Log_Line &l : log)
      if (l.text == text)
        return true;
    return false;
  }
}

struct Request_Case
{
  const char *what;
  std::string request;
  std::optional<std::string> reply;
  bool broadcast_line;  // whether "Peer(...) broadcasts for hosts." is logged
  const char *logged_as = nullptr;  // the request as the log shows it, when not as sent
};

TEST_F (Request_Test, RequestsAreAnsweredOrRefusedByTheirFields)
{
  data_.write_acl (default_acl);
  const std::string answer = "1,7,testhost";
  // In the case of 512 bytes, 6 for the leading fields, 497 spaces and 9 for the name make exactly
  // the largest datagram accepted. Kind 1 is the one case here with a broadcast line and no reply:
  // the line marks a listed name, and the kind still decides whether an answer goes out.
  const Request_Case cases[] = {
    {"discovery request", "0,7,x,LISTED-PC", answer, true},
    {"echo loses leading zeros", "0,0042,x,LISTED-PC", "1,42,testhost", true},
    {"kind that is no number counts as 0", "abc,7,x,LISTED-PC", answer, true},
    {"number that is no number echoes 0", "0,x7,x,LISTED-PC", "1,0,testhost", true},
    {"name ends at a line break", "0,7,x,LISTED-PC\r\n", answer, true,
     "0,7,x,LISTED-PC\\x0D\\x0A"},
    {"name after spaces, ends at a space", "0,7,x,  LISTED-PC  and more", answer, true},
    {"part of a listed name is not listed", "0,7,x,STED-P", std::nullopt, false},
    {"UTF-8 name against the UTF-16 list", "0,7,x,Z\xC3\xBCrich-PC", answer, true,
     "0,7,x,Z\\xC3\\xBCrich-PC"},
    {"fields at their capacities", "0000,9999,123456789012345,ABCDEFGHIJKLMNOPQRSTUVWX",
     "1,9999,testhost", true},
    {"512 bytes, the name at the very end", "0,7,x," + std::string (497, ' ') + "LISTED-PC",
     answer, true},
    {"kind 1 is not answered", "1,7,x,LISTED-PC", std::nullopt, true},
    {"name differs in case", "0,7,x,listed-pc", std::nullopt, false},
    {"name not listed", "0,7,x,OTHER", std::nullopt, false},
    {"three fields", "0,7,LISTED-PC", std::nullopt, false},
    {"empty first field", ",7,x,LISTED-PC", std::nullopt, false},
    {"empty second field", "0,,x,LISTED-PC", std::nullopt, false},
    {"empty third field", "0,7,,LISTED-PC", std::nullopt, false},
    {"empty name", "0,7,x,   ", std::nullopt, false},
    {"empty datagram", "", std::nullopt, false},
    {"kind over 4 characters", "00000,7,x,LISTED-PC", std::nullopt, false},
    {"number over 4 characters", "0,12345,x,LISTED-PC", std::nullopt, false},
    {"third field over 15 characters", "0,7,1234567890123456,LISTED-PC", std::nullopt, false},
    {"name over 24 characters whose first 24 are listed", "0,7,x,ABCDEFGHIJKLMNOPQRSTUVWXY",
     std::nullopt, false},
    {"very long name", "0,7,x," + std::string (400, 'A'), std::nullopt, false},
  };
  for (const Request_Case &c : cases)
    {
      SCOPED_TRACE (c.what);
      Outcome const o = exchange (c.request);
      EXPECT_EQ (o.reply, c.reply);
      EXPECT_EQ (logged (o.log, "Peer(" + peer () + ") broadcasts for hosts.\n"), c.broadcast_line);
      ASSERT_FALSE (o.log.empty ());
      // The request is logged before its fields are judged, so refused and malformed requests show
      // up too. An empty datagram leaves two spaces before the dot.
      EXPECT_EQ (o.log[0].text, "recv from " + peer () + " "
                                  + (c.logged_as != nullptr ? c.logged_as : c.request.c_str ())
                                  + " .\n");
    }
}

TEST_F (Request_Test, AnsweredRequestLogsThreeDebugLinesFromTheTemplate)
{
  data_.write_acl (default_acl);
  Outcome const o = exchange ("0,7,x,LISTED-PC");
  ASSERT_EQ (o.reply, "1,7,testhost");
  ASSERT_EQ (o.log.size (), 3u);
  const std::string expected[] = {
    "recv from " + peer () + " 0,7,x,LISTED-PC .\n",
    "Peer(" + peer () + ") broadcasts for hosts.\n",
    "send to (" + peer () + ") 1,7,testhost .\n",
  };
  for (std::size_t i = 0; i < 3; ++i)
    {
      EXPECT_EQ (o.log[i].text, expected[i]);
      EXPECT_EQ (o.log[i].priority, static_cast<unsigned long> (LM_DEBUG));
      EXPECT_EQ (o.log[i].status, 0);
      EXPECT_EQ (o.log[i].file, "agent/locator/Locate_Handler_T.cpp");
    }
}

TEST_F (Request_Test, OverlongDatagramIsAReceiveFailureAndTheHandlerStays)
{
  data_.write_acl (default_acl);
  // 6 + 498 + 9 bytes is one more than the largest request. The name is a listed one, so the
  // refusal can come from the size alone.
  Outcome const o = exchange ("0,7,x," + std::string (498, ' ') + "LISTED-PC");  // 513 bytes
  EXPECT_EQ (o.reply, std::nullopt);
  ASSERT_EQ (o.log.size (), 1u);
  EXPECT_EQ (o.log[0].text, "Unable to receive request from broadcast peer: Message too long\n");
  EXPECT_EQ (o.log[0].priority, static_cast<unsigned long> (LM_ERROR));
  EXPECT_EQ (o.log[0].status, -1);
  // The next request is served as usual.
  EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, "1,7,testhost");
}

TEST_F (Request_Test, AccessListIsReadAfreshAndItsFolderMadeWhenMissing)
{
  ASSERT_FALSE (std::filesystem::exists (data_.folder ()));
  EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, std::nullopt);
  EXPECT_TRUE (std::filesystem::is_directory (data_.folder ()));

  data_.write_acl (u"");
  EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, std::nullopt);

  data_.write_acl (u"LISTED-PC");
  EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, "1,7,testhost");

  // A trailing odd byte is no character: "LISTED-P" plus half of "C" does not list LISTED-PC.
  write_bytes (data_.folder () / "ComputerACL.list", utf16le_bytes (u"LISTED-P") + "C");
  EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, std::nullopt);
  EXPECT_EQ (exchange ("0,7,x,LISTED-P").reply, "1,7,testhost");

  // A list larger than one read, the name in its last line.
  std::u16string large;
  // 6000 entries of 15 code units make 90,000 units, or 180,000 bytes. WORKSTATION-Q first stands
  // at index 16, near the start, and LAST-ONE at the very end, so both ends of the text have to be
  // searched.
  for (int i = 0; i < 6000; ++i)
    large += u"WORKSTATION-" + std::u16string (1, static_cast<char16_t> (u'A' + i % 26)) + u"\r\n";
  data_.write_acl (large + u"LAST-ONE");
  EXPECT_EQ (exchange ("0,7,x,LAST-ONE").reply, "1,7,testhost");
  EXPECT_EQ (exchange ("0,7,x,WORKSTATION-Q").reply, "1,7,testhost");
  EXPECT_EQ (exchange ("0,7,x,LAST-TWO").reply, std::nullopt);
}

TEST_F (Request_Test, OnlyAWholeNameInTheAccessListLetsARequesterThrough)
{
  // A name stands whole between the ends of the text and code units that cannot be part of a
  // computer name: anything but an ASCII letter, digit, '-' or '_', or a unit from 0x80 up
  // that is neither white space nor a byte-order mark.
  struct Acl_Case { const char *what; std::u16string acl; const char *name; bool answered; };
  // The rule looks at the code units around a match, not at the name itself, which is why
  // PC-1.corp can be listed although a dot ends PC-1. A rejected match does not end the search: in
  // PC-10 followed by PC-1 the first is refused for the 0 after it, the second is whole. STATION-1
  // inside WORKSTATION-12 fails on both sides, K before it and 2 after. Surrogates lie above 0x80,
  // so even a lone one counts as part of a name.
  const Acl_Case cases[] = {
    {"the only entry, no line break", u"PC-1", "PC-1", true},
    {"quoted", u"\"PC-1\"", "PC-1", true},
    {"after a semicolon", u"PC-0;PC-1", "PC-1", true},
    {"before a semicolon", u"PC-1;PC-0", "PC-1", true},
    {"comma-separated", u"PC-0,PC-1,PC-2", "PC-1", true},
    {"a domain after it", u"PC-1.corp.local", "PC-1", true},
    {"a bar after it", u"PC-1|PC-2", "PC-1", true},
    {"lines and blanks", u"ALPHA\r\nPC-1 OMEGA\tX", "PC-1", true},
    {"after a byte-order mark", u"\uFEFFPC-1\r\n", "PC-1", true},
    {"before a byte-order mark", u"PC-1\uFEFF", "PC-1", true},
    {"no-break space is white space", u"PC-0\u00A0PC-1\u3000PC-2", "PC-1", true},
    {"NUL ends a name", std::u16string (u"PC-0\0PC-1\0", 10), "PC-1", true},
    {"a longer entry first, then the name", u"PC-10\nPC-1\n", "PC-1", true},
    {"a letter before it", u"XPC-1", "PC-1", false},
    {"a dash and digit after it", u"PC-1-2", "PC-1", false},
    {"an underscore after it", u"PC-1_B", "PC-1", false},
    {"a non-ASCII letter after it", u"PC-1\u00E9", "PC-1", false},
    {"a non-ASCII letter before it", u"\u00E9PC-1", "PC-1", false},
    {"the name inside a longer one", u"WORKSTATION-12\r\n", "STATION-1", false},
    {"a surrogate pair after it", u"PC-1\U0001F600", "PC-1", false},
    {"a lone high surrogate after it", u"PC-1\xD800;", "PC-1", false},
    {"a lone low surrogate before it", u";\xDC00PC-1", "PC-1", false},
    {"a name with a surrogate pair", u"A;PC-\U0001F600;B", "PC-\xF0\x9F\x98\x80", true},
    {"a name with a surrogate pair, run on", u"PC-\U0001F600X", "PC-\xF0\x9F\x98\x80", false},
    {"a single listed character", u"A;B", "A", true},
    {"a single character inside a name", u"ABC", "B", false},
    {"a name with a dot, whole", u"PC-1.corp.local", "PC-1.corp", true},
    {"a name with a dot, run on", u"XPC-1.corp", "PC-1.corp", false},
    {"a name with a dot, not listed", u"PC-1 corp", "PC-1.corp", false},
  };
  for (const Acl_Case &c : cases)
    {
      SCOPED_TRACE (c.what);
      data_.write_acl (c.acl);
      Outcome const o = exchange (std::string ("0,7,x,") + c.name);
      EXPECT_EQ (o.reply.has_value (), c.answered);
    }
}

TEST_F (Request_Test, AccessListOfOneMebibyteIsReadAndALargerOneRefusesEveryone)
{
  // 1 MiB exactly: 524,288 code units, the name the last of them.
  std::u16string big (512 * 1024 - 5, u' ');
  // 524,283 spaces and these five units make 524,288, so the name ends exactly at the limit, and
  // losing a single unit at the end would lose it.
  big += u"\nLAST";
  ASSERT_EQ (big.size () * 2, 1024u * 1024u);
  data_.write_acl (big);
  Outcome const fits = exchange ("0,7,x,LAST");
  EXPECT_EQ (fits.reply, "1,7,testhost");

  // One more unit puts the file two bytes over. LAST still lies within the first mebibyte, so a
  // service that cut the list short would answer; the whole list has to be turned down.
  data_.write_acl (big + u" ");
  Outcome const over = exchange ("0,7,x,LAST");
  EXPECT_EQ (over.reply, std::nullopt);
  std::string const path = (data_.folder () / "ComputerACL.list").string ();
  EXPECT_TRUE (logged (over.log, "Access list " + path
                                   + " is larger than the service reads, so it is not used\n"));
  // Noted once, not with every request.
  EXPECT_FALSE (logged (exchange ("0,7,x,LAST").log, "Access list " + path
                          + " is larger than the service reads, so it is not used\n"));

  // The note marks a change of state: once a usable list is back, the service says so and answers
  // again without a restart.
  data_.write_acl (u"LAST");
  Outcome const back = exchange ("0,7,x,LAST");
  EXPECT_EQ (back.reply, "1,7,testhost");
  EXPECT_TRUE (logged (back.log, "Access list " + path + " is readable again\n"));
}

namespace
{
  enum class Hostile { fifo, zero_link, urandom_link, directory, dangling_link };

  /// Puts something that is no regular file where a data file belongs.
  void make_hostile (const std::filesystem::path &path, Hostile kind)
  {
    // For a link this removes the link and not its target, so the /dev entries stay untouched.
    std::filesystem::remove_all (path);
    switch (kind)
      {
      // Opening a FIFO for reading blocks until a writer appears unless it is opened non-blocking,
      // and no writer appears here.
      case Hostile::fifo: ASSERT_EQ (::mkfifo (path.c_str (), 0644), 0); break;
      case Hostile::zero_link: std::filesystem::create_symlink ("/dev/zero", path); break;
      case Hostile::urandom_link: std::filesystem::create_symlink ("/dev/urandom", path); break;
      case Hostile::directory: std::filesystem::create_directory (path); break;
      case Hostile::dangling_link: std::filesystem::create_symlink (path.string () + ".gone", path); break;
      }
  }
}

TEST_F (Request_Test, DataFilesThatAreNoRegularFilesNeitherHangNorGrowTheService)
{
  fake_adapter_list = {{"eth0", "Wired network adapter", {{"127.0.0.5", "255.0.0.0"}}}};
  // noted is false for the dangling link because opening it fails like a missing file, which does
  // not get the line about a file that is not regular.
  struct Kind { const char *what; Hostile kind; bool noted; };
  const Kind kinds[] = {
    {"FIFO", Hostile::fifo, true},
    {"link to /dev/zero", Hostile::zero_link, true},
    {"link to /dev/urandom", Hostile::urandom_link, true},
    {"directory", Hostile::directory, true},
    {"dangling link (a missing file)", Hostile::dangling_link, false},
  };
  std::filesystem::create_directories (data_.folder ());
  auto const acl = data_.folder () / "ComputerACL.list";
  auto const ini = data_.folder () / "Login.ini";
  long const resident_before = resident_kib ();
  for (const Kind &k : kinds)
    {
      SCOPED_TRACE (k.what);
      // The access list: refused (as a list that cannot be opened), promptly.
      std::filesystem::remove_all (ini);
      make_hostile (acl, k.kind);
      auto const start = std::chrono::steady_clock::now ();
      Outcome const refused = exchange ("0,7,x,LISTED-PC");
      EXPECT_EQ (refused.reply, std::nullopt);
      EXPECT_EQ (logged (refused.log, "Access list " + acl.string ()
                                        + " is not a regular file, so it is not used\n"),
                 k.noted);
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, std::nullopt);

      // The options file: its defaults, so a listed requester is answered.
      std::filesystem::remove_all (acl);
      data_.write_acl (u"LISTED-PC");
      make_hostile (ini, k.kind);
      // With Login.ini out of use the defaults apply, and they let the wired adapter through, so a
      // listed name is answered.
      Outcome const defaults = exchange ("0,7,x,LISTED-PC");
      EXPECT_EQ (defaults.reply, "1,7,testhost");
      EXPECT_EQ (logged (defaults.log, "Options file " + ini.string ()
                                         + " is not a regular file, so it is not used\n"),
                 k.noted);
      for (int i = 0; i < 20; ++i)
        EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, "1,7,testhost");
      // Four refusals wait 100 ms each for a reply that does not come; no request waits more.
      EXPECT_LT (std::chrono::steady_clock::now () - start, std::chrono::seconds (2))
        << "25 requests, each answered or refused at once";

      // Once the file is a plain one again, it counts again.
      std::filesystem::remove_all (ini);
      // FALSE is the opposite of the default, so the refusal that follows proves the file was read
      // again.
      data_.write_login_ini ("[AGENT-OPTIONS]\nEthernet=FALSE\n");
      EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, std::nullopt);
      std::filesystem::remove_all (acl);
    }
  // Nothing of /dev/zero or /dev/urandom was read into memory: an endless read would take
  // all there is. The bound leaves room for a sanitizer's own bookkeeping.
  EXPECT_LT (resident_kib () - resident_before, 32 * 1024);
}

TEST_F (Request_Test, OptionsFileInUtf16WithAByteOrderMarkIsHonoured)
{
  data_.write_acl (default_acl);
  fake_adapter_list = {{"eth0", "Wired network adapter", {{"127.0.0.5", "255.0.0.0"}}}};
  std::u16string const off = u"[AGENT-OPTIONS]\r\nEthernet=FALSE\r\n";
  std::u16string const on = u"[AGENT-OPTIONS]\r\nEthernet=TRUE\r\n";
  // Writes the high byte of each code unit first: u'[' (0x005B) becomes 00 5B, where UTF-16LE has
  // 5B 00.
  auto big_endian = [] (const std::u16string &text) {
    std::string out;
    for (char16_t c : text)
      {
        out.push_back (static_cast<char> (c >> 8));
        out.push_back (static_cast<char> (c & 0xFF));
      }
    return out;
  };
  struct Case { const char *what; std::string bytes; bool answered; };
  // The adapter is wired and the default is to allow it, so a refusal shows that Ethernet=FALSE
  // was understood. An answer in the last case shows the opposite: without a mark the UTF-16 bytes
  // yield no option and the default stands. The comment holding a surrogate pair and a lone
  // surrogate must not keep the lines after it from being read.
  const Case cases[] = {
    {"UTF-16LE, Ethernet FALSE", "\xFF\xFE" + utf16le_bytes (off), false},
    {"UTF-16LE, Ethernet TRUE", "\xFF\xFE" + utf16le_bytes (on), true},
    {"UTF-16BE, Ethernet FALSE", "\xFE\xFF" + big_endian (off), false},
    {"UTF-8 with its mark, Ethernet FALSE", "\xEF\xBB\xBF[AGENT-OPTIONS]\nEthernet=FALSE\n", false},
    {"UTF-16LE, a comment with a surrogate pair",
     "\xFF\xFE" + utf16le_bytes (u"; \U0001F600\xD800\r\n" + off), false},
    {"UTF-16LE without its mark is no profile", utf16le_bytes (off), true},
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.what);
      write_bytes (data_.folder () / "Login.ini", c.bytes);
      EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply.has_value (), c.answered);
    }
}

TEST_F (Request_Test, RequestTextInTheLogCannotForgeALineNorPassEscapes)
{
  data_.write_acl (default_acl);
  // The name ends at the first line break, so LISTED-PC is answered while the whole datagram goes
  // to the log. The backslash is escaped as well; otherwise a requester could send the four
  // characters \x0A and have them look like an escaped line break.
  Outcome const o = exchange ("0,7,x,LISTED-PC\nFAKE: Initialize locator at port 1\n\x1B[2J\\");
  ASSERT_EQ (o.reply, "1,7,testhost");
  ASSERT_FALSE (o.log.empty ());
  EXPECT_EQ (o.log[0].text, "recv from " + peer () + " 0,7,x,LISTED-PC\\x0AFAKE: Initialize "
                            "locator at port 1\\x0A\\x1B[2J\\x5C .\n");
  for (const Log_Line &l : o.log)
    EXPECT_EQ (l.text.find ('\n'), l.text.size () - 1) << "one line each: " << l.text;
}

TEST (Request_Log, AtMostTwentyLinesASecondThenTheNumberHeldBack)
{
  // The limiter is given the time by its caller, so the test can step past a second without
  // sleeping.
  Locate_Log_Limit limit (20);
  auto const t0 = Locate_Clock::now ();
  unsigned long held_back = 0;
  int allowed = 0;
  for (int i = 0; i < 1000; ++i)
    {
      // A thousand calls one microsecond apart stay inside the first second: 20 pass and 980 are
      // held back. held_back stays 0 meanwhile, since the number is handed out with the first line
      // of a later second.
      allowed += limit.allow (t0 + std::chrono::microseconds (i), held_back) ? 1 : 0;
      EXPECT_EQ (held_back, 0u);
    }
  EXPECT_EQ (allowed, 20);
  // The next second: the count of the lines held back comes with its first line.
  EXPECT_TRUE (limit.allow (t0 + std::chrono::milliseconds (1001), held_back));
  EXPECT_EQ (held_back, 980u);
  EXPECT_TRUE (limit.allow (t0 + std::chrono::milliseconds (1002), held_back));
  EXPECT_EQ (held_back, 0u);
  // A rate of 0 lifts the limit: a hundred calls at one instant all pass.
  limit.set_rate (0);
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE (limit.allow (t0 + std::chrono::milliseconds (1003), held_back));
}

TEST_F (Request_Test, AFloodOfRequestsWritesAFewLinesASecond)
{
  data_.write_acl (default_acl);
  Probe limited;  // with the service's own limit
  char arg0[] = "locator", arg1[] = "-p", arg2[] = "0";
  char *argv[] = {arg0, arg1, arg2, nullptr};
  {
    Log_Capture quiet;
    ASSERT_EQ (limited.init (3, argv), 0);
  }
  Log_Capture capture;
  int answered = 0;
  for (int i = 0; i < 300; ++i)
    {
      client_.send (limited.port (), "0,7,x,LISTED-PC\n");
      ASSERT_TRUE (wait_readable (limited.get_handle (), 2000));
      limited.handle_input (limited.get_handle ());
      answered += client_.receive (1000).has_value () ? 1 : 0;
    }
  EXPECT_EQ (answered, 300) << "the limit is on lines, never on answers";
  // Within the first second at most 20 lines; a test this short may cross into a second one.
  EXPECT_LE (capture.lines.size (), 41u + 1u);
  // 300 answered requests would write 900 lines without a limit, three apiece. Two seconds' worth
  // is 20 + 20 plus the line with the number held back, 41, and the bound above leaves one to
  // spare.
  EXPECT_GE (capture.lines.size (), 20u);
  // After a quiet second, the next line comes with the number held back.
  std::this_thread::sleep_for (std::chrono::milliseconds (1100));
  capture.lines.clear ();
  client_.send (limited.port (), "0,7,x,LISTED-PC");
  ASSERT_TRUE (wait_readable (limited.get_handle (), 2000));
  limited.handle_input (limited.get_handle ());
  ASSERT_FALSE (capture.lines.empty ());
  EXPECT_EQ (capture.lines[0].text.rfind ("Held back ", 0), 0u) << capture.lines[0].text;
  EXPECT_NE (capture.lines[0].text.find (" log lines about requests (at most 20 a second)\n"),
             std::string::npos) << capture.lines[0].text;
  EXPECT_EQ (capture.lines[0].priority, static_cast<unsigned long> (LM_WARNING));
}

TEST_F (Request_Test, RequestsFromPortsBelow1024AreDroppedAndNotedOnceAMinute)
{
  data_.write_acl (default_acl);
  std::optional<Udp_Client> echo;
  for (unsigned short port = 1000; port > 900 && !echo; --port)
    try { echo.emplace ("127.0.0.1", port); } catch (const std::exception &) {}
  if (!echo)
    GTEST_SKIP () << "cannot bind a port below 1024 here";
  std::string const from = "127.0.0.1:" + std::to_string (echo->port ());
  Outcome const first = exchange (*echo, "0,7,x,LISTED-PC");
  EXPECT_EQ (first.reply, std::nullopt);
  // One line and no receipt line: the source port is judged before the request is logged.
  ASSERT_EQ (first.log.size (), 1u);
  EXPECT_EQ (first.log[0].text, "Dropped datagrams from " + from + ": its source port is below "
                                "1024, an echo-style service's (noted once a minute)\n");
  EXPECT_EQ (first.log[0].priority, static_cast<unsigned long> (LM_WARNING));
  Outcome const second = exchange (*echo, "0,7,x,LISTED-PC");
  EXPECT_EQ (second.reply, std::nullopt);
  EXPECT_TRUE (second.log.empty ());
  // An ordinary port is answered, however often it asks (the second generation never
  // answers a reply, so it needs no bucket).
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, "1,7,testhost");
}

TEST_F (Request_Test, ReplyLeavesFromTheAddressTheRequestWasSentTo)
{
  data_.write_acl (default_acl);
  for (const char *to : {"127.0.0.1", "127.0.0.2", "127.1.2.3"})
    {
      SCOPED_TRACE (to);
      Outcome const o = exchange (client_, "0,7,x,LISTED-PC", to);
      EXPECT_EQ (o.reply, "1,7,testhost");
      EXPECT_EQ (o.replied_from, to);
    }
}

TEST_F (Request_Test, OptionsFileEditedInPlaceIsSeenByTheNextRequest)
{
  data_.write_acl (default_acl);
  fake_adapter_list = {{"eth0", "Wired network adapter", {{"127.0.0.5", "255.0.0.0"}}}};
  // Same size, same file, at once: the time stamp may not tell the two apart.
  for (int i = 0; i < 5; ++i)
    {
      data_.write_login_ini ("[AGENT-OPTIONS]\nEthernet=FALSE\n");
      EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, std::nullopt);
      // TRUE! has as many characters as FALSE, so the file keeps its size, and the value still
      // counts as enabled. A service that relied on size and time stamp could go on with the old
      // option.
      data_.write_login_ini ("[AGENT-OPTIONS]\nEthernet=TRUE!\n");
      EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, "1,7,testhost");
      data_.write_acl (u"HOSTA-PC\r\n");
      EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, std::nullopt);
      data_.write_acl (u"LISTED-PC\r\n");
      EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, "1,7,testhost");
    }
}

// No login_ini means no file at all; no local_ip means that no adapter's subnet holds the
// requester.
struct Interface_Case
{
  const char *what;
  agent_system::Adapter_List adapters;
  std::optional<std::string> login_ini;
  bool answered;
  std::optional<std::string> local_ip;  // the address in "Local service ip is %s ."
};

TEST_F (Request_Test, InterfaceKindOfTheRequestersSubnetIsCheckedInLoginIni)
{
  data_.write_acl (default_acl);
  auto wired = [] (const char *a, const char *m) {
    return agent_system::Adapter {"eth0", "Wired network adapter", {{a, m}}};
  };
  auto wireless = [] (const char *a, const char *m) {
    return agent_system::Adapter {"wlan0", "Intel Wireless-AC adapter", {{a, m}}};
  };
  const Interface_Case cases[] = {
    {"wired, no options file", {wired ("127.0.0.5", "255.0.0.0")}, std::nullopt, true,
     "127.0.0.5"},
    {"wired, Ethernet FALSE", {wired ("127.0.0.5", "255.0.0.0")},
     "[AGENT-OPTIONS]\nEthernet=FALSE\n", false, "127.0.0.5"},
    {"names without regard to case", {wired ("127.0.0.5", "255.0.0.0")},
     "[agent-options]\nETHERNET = FALSE\n", false, "127.0.0.5"},
    {"value trimmed", {wired ("127.0.0.5", "255.0.0.0")},
     "[AGENT-OPTIONS]\nEthernet =   TRUE   \n", true, "127.0.0.5"},
    {"wireless TRUEx enables", {wireless ("127.0.0.5", "255.0.0.0")},
     "[AGENT-OPTIONS]\nWireless=TRUEx\n", true, "127.0.0.5"},
    {"wireless true disables", {wireless ("127.0.0.5", "255.0.0.0")},
     "[AGENT-OPTIONS]\nWireless=true\n", false, "127.0.0.5"},
    {"wireless empty disables", {wireless ("127.0.0.5", "255.0.0.0")},
     "[AGENT-OPTIONS]\nWireless=\n", false, "127.0.0.5"},
    {"Ethernet does not govern wireless", {wireless ("127.0.0.5", "255.0.0.0")},
     "[AGENT-OPTIONS]\nEthernet=FALSE\n", true, "127.0.0.5"},
    {"key in another section", {wired ("127.0.0.5", "255.0.0.0")},
     "[OTHER]\nEthernet=FALSE\n", true, "127.0.0.5"},
    {"requester on no local subnet", {wired ("10.1.2.3", "255.255.255.0")},
     "[AGENT-OPTIONS]\nEthernet=FALSE\nWireless=FALSE\n", true, std::nullopt},
    {"mask 0.0.0.0 matches everyone", {wired ("10.9.9.9", "0.0.0.0")},
     "[AGENT-OPTIONS]\nEthernet=FALSE\n", false, "10.9.9.9"},
    {"first matching entry decides",
     {wired ("10.0.0.1", "255.0.0.0"),
      {"wlan0", "Wireless", {{"10.0.0.2", "255.0.0.0"}, {"127.0.0.2", "255.255.0.0"}}},
      wired ("127.0.0.3", "255.0.0.0")},
     "[AGENT-OPTIONS]\nWireless=FALSE\n", false, "127.0.0.2"},
    {"description is case-sensitive", {{"wlan0", "wireless adapter", {{"127.0.0.5", "255.0.0.0"}}}},
     "[AGENT-OPTIONS]\nWireless=FALSE\n", true, "127.0.0.5"},
  };
  for (const Interface_Case &c : cases)
    {
      SCOPED_TRACE (c.what);
      fake_adapter_list = c.adapters;
      // Removes the file of the case before, otherwise a case without an options file would run
      // under the previous options.
      std::filesystem::remove (data_.folder () / "Login.ini");
      if (c.login_ini)
        data_.write_login_ini (*c.login_ini);
      Outcome const o = exchange ("0,7,x,LISTED-PC");
      EXPECT_EQ (o.reply.has_value (), c.answered);
      if (c.local_ip)
        {
          ASSERT_FALSE (o.log.empty ());
          // The local address line comes before the receipt line, because the interface is checked
          // before the request is logged.
          EXPECT_EQ (o.log[0].text, "Local service ip is " + *c.local_ip + " .\n");
          EXPECT_EQ (o.log[0].priority, static_cast<unsigned long> (LM_DEBUG));
        }
      else
        EXPECT_FALSE (!o.log.empty () && o.log[0].text.rfind ("Local service ip", 0) == 0);
      if (!c.answered)
        {
          EXPECT_EQ (o.log.size (), 1u) << "a refused interface logs only the local address";
        }
    }
}

TEST_F (Request_Test, MissingAdapterListLetsEveryRequestThrough)
{
  data_.write_acl (default_acl);
  // Both kinds are switched off, so an answer can only come from the requester having no kind at
  // all.
  data_.write_login_ini ("[AGENT-OPTIONS]\nEthernet=FALSE\nWireless=FALSE\n");
  fake_adapter_list_missing = true;
  ACE_INET_Addr peer (client_.port (), "127.0.0.1");
  EXPECT_EQ (service_->peer_interface_kind (peer), -1);
  EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, "1,7,testhost");
}

TEST_F (Request_Test, InterfaceAllowedRefusesUnknownKinds)
{
  // No Login.ini is written in this test, so the defaults speak for kinds 0 and 1, and -1, no
  // interface found, passes as well. The number 2 belongs to no kind and is refused instead of
  // passing like -1.
  EXPECT_TRUE (service_->interface_allowed (-1));
  EXPECT_TRUE (service_->interface_allowed (0));
  EXPECT_TRUE (service_->interface_allowed (1));
  EXPECT_FALSE (service_->interface_allowed (2));
}

TEST (Request_Addresses, AChangeOfTheHostsAddressesIsSeenByTheNextRequest)
{
  // The system's list in a network namespace of its own, in a child, so that this process
  // and the machine keep theirs. Exit codes: 0 passed, 77 no namespace here, else the step.
  int const code = exit_code_in_child ([] {
    // Needs a privilege that a plain user or a container often lacks; 77 then reaches the parent
    // as a skip and not as a failure. The new namespace starts without the parent's adapters.
    if (::unshare (CLONE_NEWNET) != 0)
      return 77;
    agent_system::set_adapter_source (nullptr);  // forget the parent namespace's list
    Log_Capture quiet;
    // One service object lives through all the steps, so a list kept from an earlier question
    // would show up as a wrong kind.
    Probe service;
    ACE_INET_Addr const near (4000, "10.66.0.9"), far (4000, "10.88.1.1");
    auto ip = [] (const char *args) {
      return std::system ((std::string ("ip ") + args + " >/dev/null 2>&1").c_str ()) == 0;
    };
    if (service.peer_interface_kind (near) != -1)
      return 1;
    // A failed command here means that tools or rights are missing and skips the test. In the
    // later steps it counts as a failure, since ip has been shown to work by then.
    if (!ip ("link add agveth0 type veth peer name agveth1")
        || !ip ("addr add 10.66.0.1/24 dev agveth0"))
      return 77;
    if (service.peer_interface_kind (near) != 0)
      return 2;
    if (service.peer_interface_kind (far) != -1)
      return 3;
    // The first address stays while the second is added to the same adapter, so a new entry on a
    // known adapter has to be seen too.
    if (!ip ("addr add 10.88.0.1/16 dev agveth0") || service.peer_interface_kind (far) != 0)
      return 4;
    // Taking away the first address leaves the adapter and its second address, so a check by
    // adapter name alone would miss the change.
    if (!ip ("addr del 10.66.0.1/24 dev agveth0") || service.peer_interface_kind (near) != -1)
      return 5;
    // Deleting one end of a veth pair removes both ends with the addresses on them, which ends the
    // last match.
    if (!ip ("link del agveth0") || service.peer_interface_kind (far) != -1)
      return 6;
    return 0;
  });
  if (code == 77)
    GTEST_SKIP () << "cannot make a network namespace with a veth pair here";
  EXPECT_EQ (code, 0) << "the step that saw a stale address list";
}
