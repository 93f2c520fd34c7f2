// The first-generation build: port 10001 by default, and every datagram, an empty one too,
// answered with the bare host name without reading a field, an adapter or a file.
#include "probe.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace agent_test;

TEST (First_Generation, EveryDatagramIsAnsweredWithTheBareHostName)
{
  Program_Data data;  // empty: no access list, no options
  Fake_Adapters adapters;
  fake_adapter_list = {{"eth0", "Wired", {{"127.0.0.5", "255.0.0.0"}}}};
  data.write_login_ini ("[AGENT-OPTIONS]\nEthernet=FALSE\n");
  Fixed_Host_Name host;
  Probe service;
  char arg0[] = "locator", arg1[] = "-p", arg2[] = "0";
  char *argv[] = {arg0, arg1, arg2, nullptr};
  {
    Log_Capture quiet;
    ASSERT_EQ (service.init (3, argv), 0);
  }
  Udp_Client client;
  const std::string peer = "127.0.0.1:" + std::to_string (client.port ());
  for (const std::string &request : {std::string (), std::string ("0,7,x,NOBODY"),
                                    std::string ("1,2,3,4"), std::string (512, 'z')})
    {
      SCOPED_TRACE (request.size ());
      client.send (service.port (), request);
      ASSERT_TRUE (wait_readable (service.get_handle (), 2000));
      Log_Capture capture;
      EXPECT_EQ (service.handle_input (service.get_handle ()), 0);
      EXPECT_EQ (client.receive (1000), "testhost");
      ASSERT_EQ (capture.lines.size (), 1u);
      EXPECT_EQ (capture.lines[0].text, "Peer(" + peer + ") broadcasts for hosts.\n");
      EXPECT_EQ (capture.lines[0].priority, static_cast<unsigned long> (LM_DEBUG));
      EXPECT_EQ (capture.lines[0].file, "agent_nt/locator/Locate_Handler_T.cpp");
    }
}

TEST (First_Generation, DefaultPortIs10001)
{
  Probe service;
  char arg0[] = "locator";
  char *argv[] = {arg0, nullptr};
  Log_Capture capture;
  int const result = service.init (1, argv);
  ASSERT_FALSE (capture.lines.empty ());
  EXPECT_EQ (capture.lines[0].text, "Initialize locator at port 10001\n");
  if (result == 0)
    {
      EXPECT_EQ (service.port (), 10001u);
    }
}
