// Discovery requests through handle_input on a real loopback socket, with the adapter list
// substituted and the data folder in a temporary PROGRAMDATA: what is answered, what is
// refused, and the lines logged on the way.
#include "probe.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace agent_test;

namespace
{
  const std::u16string default_acl
    = u"\uFEFFLISTED-PC\r\nHOSTA\r\nABCDEFGHIJKLMNOPQRSTUVWX\r\nZ\u00FCrich-PC\r\n";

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
      service_->lift_log_limit ();
    }

    struct Outcome
    {
      std::optional<std::string> reply;
      std::vector<Log_Line> log;
    };

    Outcome exchange (const std::string &request)
    {
      client_.send (service_->port (), request);
      EXPECT_TRUE (wait_readable (service_->get_handle (), 2000)) << "request never arrived";
      Outcome outcome;
      {
        Log_Capture capture;
        EXPECT_EQ (service_->handle_input (service_->get_handle ()), 0);
        outcome.log = capture.lines;
      }
      // The reply, if any, was sent on loopback before handle_input returned.
      outcome.reply = client_.receive (100);
      return outcome;
    }

    std::string peer () const { return "127.0.0.1:" + std::to_string (client_.port ()); }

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
  for (int i = 0; i < 6000; ++i)
    large += u"WORKSTATION-" + std::u16string (1, static_cast<char16_t> (u'A' + i % 26)) + u"\r\n";
  data_.write_acl (large + u"LAST-ONE");
  EXPECT_EQ (exchange ("0,7,x,LAST-ONE").reply, "1,7,testhost");
  EXPECT_EQ (exchange ("0,7,x,WORKSTATION-Q").reply, "1,7,testhost");
  EXPECT_EQ (exchange ("0,7,x,LAST-TWO").reply, std::nullopt);
}

TEST_F (Request_Test, OnlyAWholeEntryOfTheAccessListLetsARequesterThrough)
{
  struct Acl_Case { const char *what; std::u16string acl; const char *name; bool answered; };
  const Acl_Case cases[] = {
    {"the name inside a longer listed one", u"WORKSTATION-12\r\n", "STATION-1", false},
    {"a listed prefix of the name", u"STATION\r\n", "STATION-1", false},
    {"a listed suffix of the name", u"ION-1\r\n", "STATION-1", false},
    {"the only entry, no line break", u"STATION-1", "STATION-1", true},
    {"after a byte-order mark", u"\uFEFFSTATION-1\r\nOTHER", "STATION-1", true},
    {"between other entries", u"ALPHA\r\nSTATION-1\r\nOMEGA\r\n", "STATION-1", true},
    {"entries on one line, blank-separated", u"ALPHA STATION-1\tOMEGA", "STATION-1", true},
    {"a longer entry first, then the name", u"STATION-10\nSTATION-1\n", "STATION-1", true},
  };
  for (const Acl_Case &c : cases)
    {
      SCOPED_TRACE (c.what);
      data_.write_acl (c.acl);
      Outcome const o = exchange (std::string ("0,7,x,") + c.name);
      EXPECT_EQ (o.reply.has_value (), c.answered);
    }
}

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
      std::filesystem::remove (data_.folder () / "Login.ini");
      if (c.login_ini)
        data_.write_login_ini (*c.login_ini);
      Outcome const o = exchange ("0,7,x,LISTED-PC");
      EXPECT_EQ (o.reply.has_value (), c.answered);
      if (c.local_ip)
        {
          ASSERT_FALSE (o.log.empty ());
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
  data_.write_login_ini ("[AGENT-OPTIONS]\nEthernet=FALSE\nWireless=FALSE\n");
  fake_adapter_list_missing = true;
  ACE_INET_Addr peer (client_.port (), "127.0.0.1");
  EXPECT_EQ (service_->peer_interface_kind (peer), -1);
  EXPECT_EQ (exchange ("0,7,x,LISTED-PC").reply, "1,7,testhost");
}

TEST_F (Request_Test, InterfaceAllowedRefusesUnknownKinds)
{
  EXPECT_TRUE (service_->interface_allowed (-1));
  EXPECT_TRUE (service_->interface_allowed (0));
  EXPECT_TRUE (service_->interface_allowed (1));
  EXPECT_FALSE (service_->interface_allowed (2));
}
