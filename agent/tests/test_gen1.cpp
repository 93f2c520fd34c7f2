// The first-generation build: port 10001 by default, and every datagram, an empty one too,
// answered with the bare host name without reading a field, an adapter or a file.
#include "probe.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <poll.h>
#include <thread>

using namespace agent_test;

// A wired adapter that holds the requester's subnet, Ethernet switched off in Login.ini and no
// ComputerACL.list would each be grounds for refusal, so a reply to each request shows that none
// of them was consulted.
TEST (First_Generation, EveryDatagramIsAnsweredWithTheBareHostName)
{
  Program_Data data;  // empty: no access list, no options
  Fake_Adapters adapters;
  fake_adapter_list = {{"eth0", "Wired", {{"127.0.0.5", "255.0.0.0"}}}};
  data.write_login_ini ("[AGENT-OPTIONS]\nEthernet=FALSE\n");
  Fixed_Host_Name host;
  Probe service;
  // Port 0 makes the system choose a free port, which service.port () reports afterwards.
  char arg0[] = "locator", arg1[] = "-p", arg2[] = "0";
  char *argv[] = {arg0, arg1, arg2, nullptr};
  {
    Log_Capture quiet;
    ASSERT_EQ (service.init (3, argv), 0);
  }
  Udp_Client client;
  const std::string peer = "127.0.0.1:" + std::to_string (client.port ());
  // A field reader would treat these four differently: nothing at all, an unlisted name, kind 1,
  // and 512 bytes without a comma. Four from one port stay within the burst of 8, so the limit on
  // answers does not interfere.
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
  // The result is kept rather than asserted because port 10001 may be taken on the machine. The
  // log line is checked in either case, the bound port only after a successful start.
  int const result = service.init (1, argv);
  ASSERT_FALSE (capture.lines.empty ());
  EXPECT_EQ (capture.lines[0].text, "Initialize locator at port 10001\n");
  if (result == 0)
    {
      EXPECT_EQ (service.port (), 10001u);
    }
}

namespace
{
  /// A first-generation service started with `args` after the leading word.
  std::unique_ptr<Probe> start_gen1 (std::vector<std::string> args)
  {
    auto service = std::make_unique<Probe> ();
    std::vector<std::string> words = {"locator"};
    words.insert (words.end (), args.begin (), args.end ());
    std::vector<char *> argv;
    // The pointers are taken after the last insertion into words. Growing the vector afterwards
    // could move the strings and leave argv pointing at freed memory.
    for (std::string &w : words)
      argv.push_back (w.data ());
    argv.push_back (nullptr);
    Log_Capture quiet;
    if (service->init (static_cast<int> (words.size ()), argv.data ()) != 0)
      return nullptr;
    return service;
  }

  /// Runs both services as their reactor would for `ms` milliseconds and counts the datagrams
  /// each one received.
  std::pair<int, int> pump (Probe &a, Probe &b, int ms)
  {
    int got_a = 0, got_b = 0;
    auto const end = std::chrono::steady_clock::now () + std::chrono::milliseconds (ms);
    while (std::chrono::steady_clock::now () < end)
      {
        // The 20 ms limit lets the loop look at the clock even when nothing arrives, so it ends
        // close to its time.
        pollfd fds[2] = {{a.get_handle (), POLLIN, 0}, {b.get_handle (), POLLIN, 0}};
        if (::poll (fds, 2, 20) <= 0)
          continue;
        if (fds[0].revents & POLLIN)
          {
            a.handle_input (a.get_handle ());
            ++got_a;
          }
        if (fds[1].revents & POLLIN)
          {
            b.handle_input (b.get_handle ());
            ++got_b;
          }
      }
    return {got_a, got_b};
  }
}

TEST (First_Generation, OneSpoofedDatagramBetweenTwoServicesEndsAtOnce)
{
  Fixed_Host_Name host;
  struct Case { const char *what; bool same_port; int most_answers; };
  // On one port, as on a plant network: neither answers the other's answer. On two ports,
  // the per-requester bucket ends the exchange after its burst.
  const Case cases[] = {{"both on the discovery port", true, 0},
                        {"on two ports", false, static_cast<int> (locate_answer_burst)}};
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.what);
      unsigned short const port_a = free_udp_port ();
      unsigned short const port_b = c.same_port ? port_a : free_udp_port ();
      // Separate loopback addresses let both services hold the same port number in the first case.
      auto a = start_gen1 ({"-a", "127.0.0.1", "-p", std::to_string (port_a)});
      auto b = start_gen1 ({"-a", "127.0.0.2", "-p", std::to_string (port_b)});
      ASSERT_TRUE (a && b);
      Log_Capture capture;
      // The datagram goes to A and names B as its source, so A's answer would reach B, B's answer
      // would reach A, and so on.
      if (!send_spoofed ("127.0.0.2", port_b, "127.0.0.1", port_a, "x"))
        GTEST_SKIP () << "raw sockets are not allowed here (CAP_NET_RAW)";
      auto const [got_a, got_b] = pump (*a, *b, 500);
      // B receives A's answers, A receives the spoofed datagram and B's answers.
      EXPECT_LE (got_b, c.most_answers);
      // On two ports A answers the spoofed datagram and seven of B's answers, B answers those
      // eight, and A drops the ninth it receives: 8 for B, 9 for A. On one port A drops the
      // spoofed datagram and B sees nothing: 0 and 1.
      EXPECT_LE (got_a, c.most_answers + 1);
      EXPECT_GE (got_a, 1) << "the spoofed datagram arrived";
      // At 4 a second a new answer is earned within 250 ms, yet nothing may start again, because
      // the dropped datagram was the last one in flight.
      auto const later = pump (*a, *b, 300);
      EXPECT_EQ (later, std::make_pair (0, 0)) << "then silence";
      // Each dropping side notes it once.
      int notes = 0;
      for (const Log_Line &l : capture.lines)
        notes += l.text.rfind ("Dropped datagrams from ", 0) == 0 ? 1 : 0;
      EXPECT_EQ (notes, 1);
    }
}

TEST (First_Generation, EveryRequesterThatAsksOnceIsAnsweredAndABurstIsCut)
{
  Fixed_Host_Name host;
  auto service = start_gen1 ({"-p", "0"});
  ASSERT_TRUE (service);
  service->lift_log_limit ();  // 50 answers log 50 lines at once
  Log_Capture capture;
  auto serve_all = [&] {
    // Serves until the socket has been quiet for 50 ms, so what was queued beforehand is handled
    // as one burst.
    while (wait_readable (service->get_handle (), 50))
      service->handle_input (service->get_handle ());
  };
  std::vector<std::unique_ptr<Udp_Client>> clients;
  for (int i = 0; i < 50; ++i)
    clients.push_back (std::make_unique<Udp_Client> ());
  for (auto &client : clients)
    client->send (service->port (), "");
  serve_all ();
  int answered = 0;
  for (auto &client : clients)
    answered += client->receive (500) == "testhost" ? 1 : 0;
  EXPECT_EQ (answered, 50);

  // One requester asking 20 times at once: a burst of 8, then 4 a second.
  Udp_Client eager;
  for (int i = 0; i < 20; ++i)
    eager.send (service->port (), "");
  serve_all ();
  int burst = 0;
  while (eager.receive (100))
    ++burst;
  EXPECT_EQ (burst, static_cast<int> (locate_answer_burst));
  std::this_thread::sleep_for (std::chrono::milliseconds (600));
  // The 600 ms sleep, 50 ms of quiet in serve_all and the last 100 ms wait for a reply make about
  // 750 ms, worth three answers at 4 a second. Five are sent so that the refill, not the number of
  // requests, sets the result.
  for (int i = 0; i < 5; ++i)
    eager.send (service->port (), "");
  serve_all ();
  int refilled = 0;
  while (eager.receive (100))
    ++refilled;
  EXPECT_GE (refilled, 2);
  EXPECT_LE (refilled, 3);
  int notes = 0;
  for (const Log_Line &l : capture.lines)
    if (l.text.rfind ("Dropped datagrams from ", 0) == 0)
      {
        ++notes;
        EXPECT_NE (l.text.find (": more than 8 at once or 4 a second (noted once a minute)\n"),
                   std::string::npos) << l.text;
      }
  EXPECT_EQ (notes, 1) << "noted once a minute per requester";
}

TEST (First_Generation, DatagramsFromItsOwnPortOrBelow1024AreNotAnswered)
{
  Fixed_Host_Name host;
  unsigned short const port = free_udp_port ();
  auto service = start_gen1 ({"-a", "127.0.0.1", "-p", std::to_string (port)});
  ASSERT_TRUE (service);
  std::optional<Udp_Client> low;
  // Tries ports 1000 down to 901 until one can be bound. Without the privilege for low ports none
  // can, and the test goes on with the same-port sender alone.
  for (unsigned short p = 1000; p > 900 && !low; --p)
    try { low.emplace ("127.0.0.1", p); } catch (const std::exception &) {}
  Udp_Client same_port ("127.0.0.3", port);  // another host's service on the same port
  std::vector<const Udp_Client *> senders = {&same_port};
  if (low)
    senders.push_back (&*low);
  for (const Udp_Client *sender : senders)
    {
      SCOPED_TRACE (sender->port ());
      sender->send (port, "");
      ASSERT_TRUE (wait_readable (service->get_handle (), 2000));
      Log_Capture capture;
      service->handle_input (service->get_handle ());
      EXPECT_EQ (sender->receive (200), std::nullopt);
      ASSERT_EQ (capture.lines.size (), 1u);
      EXPECT_EQ (capture.lines[0].text.rfind ("Dropped datagrams from ", 0), 0u);
    }
}
