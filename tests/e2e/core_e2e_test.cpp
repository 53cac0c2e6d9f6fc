// The interface core against the gateway emulator on 127.0.0.1: opening with
// every protocol, server entries, answers and matching, pushes, heartbeats,
// link loss and re-login, the push thread and the status callback.
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CoreFixture.h"
#include "base/ResultCodes.h"
#include "base/Settings.h"
#include "common/E2eSupport.h"
#include "core/CoreState.h"
#include "support/CmdQueue.h"

namespace {

using e2e::TheRecorder;
using e2e::WaitUntil;

using CoreE2E = e2e::CoreFixture;

// Drives the exported ZRI_ calls from the host's side while an emulated gateway plays the other
// end, and checks both sides: return codes, status and replies here, the packets and connections
// recorded there. A test first puts the emulator or the configuration into the state it needs,
// then opens, and often clears the recorded packets so that only its own traffic is counted. A
// changed configuration takes effect through Restart, which therefore comes before Open. In the
// checks, status 5 is a logged-in link, 6 a lost link being re-established, 2 a closed or parked
// one and 1 a stopped interface. The later tests receive pushes through callbacks, which run on
// the core's threads and hand their results to the test through file-level variables.
TEST_F(CoreE2E, EveryProtocolLogsInAndExchangesRequests) {
  for (int protocol : {0, 1000, 1001, 1002, 1256, 1257, 1258}) {
    SCOPED_TRACE(protocol);
    ASSERT_EQ(Open(protocol), ZRI_OK);
    EXPECT_EQ(ZRI_GetStatus(0), 5);
    // "|Y|" in the login answer marks an accepted login; LoginRejectedStillOpens looks for "|N|"
    // in the same buffer.
    EXPECT_NE(std::string(answer_).find("|Y|"), std::string::npos) << answer_;
    for (int i = 0; i < 3; ++i) {
      const std::string request = "R|" + std::to_string(100 + i) + "|7|2001||X|CUST001";
      ASSERT_EQ(Request(request.c_str()), ZRI_OK);
      // rfind with position 0 is a prefix test. The answer must repeat fields 1 and 2 of the
      // request, so for i = 0 it begins with "A|100|7|".
      EXPECT_EQ(std::string(reply_).rfind("A|" + std::to_string(100 + i) + "|7|", 0), 0u) << reply_;
    }
    EXPECT_EQ(ZRI_Close(0), ZRI_OK);
    EXPECT_EQ(ZRI_GetStatus(0), 2);
  }
  // The streamed front() is evaluated only when the check fails, and then the list has at least
  // one element.
  EXPECT_TRUE(gateway_->Violations().empty()) << gateway_->Violations().front();
}

TEST_F(CoreE2E, HandshakeRecordCarriesIdentityAndCredentials) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  const auto packets = gateway_->Packets();
  ASSERT_FALSE(packets.empty());
  // Refers into the local copy of the packet list, so that copy has to stay alive as long as hs is
  // used.
  const GatewayPacket& hs = packets.front();
  ASSERT_TRUE(hs.bHandshake);
  EXPECT_EQ(hs.nType, 1);
  EXPECT_EQ(hs.record.cipher, 1);
  EXPECT_EQ(hs.record.compress, 1);
  EXPECT_EQ(hs.record.module, "ZRINTER.DLL");
  EXPECT_EQ(hs.record.user, "CUST001");
  EXPECT_EQ(hs.record.password, "secret");
  EXPECT_EQ(hs.record.mac, std::string(CoreHostIdentity().szMacAddress));
  // The expected address is cut to 19 characters, so a longer host address has to appear in the
  // record cut the same way.
  EXPECT_EQ(hs.record.ip, std::string(CoreHostIdentity().szIpAddress).substr(0, 19));
  EXPECT_TRUE(hs.record.bTailZero);
  ASSERT_EQ(hs.record.raw.size(), 428u);
}

// A refused login is not an open error: the call returns ZRI_OK and the status is 5. A host learns
// of the refusal only from the "|N|" in the login answer.
TEST_F(CoreE2E, LoginRejectedStillOpens) {
  gateway_->SetLoginMode(GatewayLoginMode::kRejectAll);
  ASSERT_EQ(Open(1257), ZRI_OK);
  EXPECT_EQ(ZRI_GetStatus(0), 5);
  EXPECT_NE(std::string(answer_).find("|N|"), std::string::npos) << answer_;
}

// The entry in use is the second one; params{} leaves the others zeroed. They must be passed over,
// so the gateway sees exactly one connection.
TEST_F(CoreE2E, OnlyOneServerEntryFilled) {
  ConnectParams params{};
  std::strcpy(params.servers[1].szHost, "127.0.0.1");
  params.servers[1].nPort = gateway_->Port();
  ASSERT_EQ(ZRI_Open(0, &params, 1257, nullptr, 0, e2e::kLoginCmd, answer_, nullptr, -2), ZRI_OK);
  EXPECT_EQ(gateway_->ConnectionCount(), 1);
}

// Entry 0 leads to a gateway whose handshake answer has a length the core rejects, entry 1 is
// empty, entry 2 is good. The open must go past both, trying the bad one only once, and log in at
// the last.
TEST_F(CoreE2E, HandshakeFailureMovesToTheNextEntry) {
  CGatewayEmulator bad;
  ASSERT_TRUE(bad.Start());
  bad.SetHandshakeAnswerLength(65);
  ConnectParams params{};
  std::strcpy(params.servers[0].szHost, "127.0.0.1");
  params.servers[0].nPort = bad.Port();
  std::strcpy(params.servers[2].szHost, "127.0.0.1");
  params.servers[2].nPort = gateway_->Port();
  ASSERT_EQ(ZRI_Open(0, &params, 1257, nullptr, 0, e2e::kLoginCmd, answer_, nullptr, -2), ZRI_OK);
  EXPECT_EQ(bad.ConnectionCount(), 1);
  EXPECT_EQ(gateway_->LoginCount(), 1);
}

// With two entries left empty the result is ZRI_ERR_CONNECT, although a handshake failed. The next
// test fills all three entries and gets ZRI_ERR_HANDSHAKE.
TEST_F(CoreE2E, HandshakeFailureOnTheOnlyEntryGivesConnectError) {
  gateway_->SetHandshakeAnswerLength(65);
  ConnectParams params{};
  std::strcpy(params.servers[0].szHost, "127.0.0.1");
  params.servers[0].nPort = gateway_->Port();
  EXPECT_EQ(ZRI_Open(0, &params, 1257, nullptr, 0, e2e::kLoginCmd, answer_, nullptr, -2), ZRI_ERR_CONNECT);
  EXPECT_EQ(ZRI_GetStatus(0), 2);
}

TEST_F(CoreE2E, HandshakeFailureOnEveryEntryGivesHandshakeErrorAndTriesEachAddressOnce) {
  gateway_->SetHandshakeSeqOffset(1);
  // Three copies of one address are one attempt; three texts for the same
  // gateway are three entries.
  const struct {
    const char* hosts[3];
    int connections;
  } cases[] = {{{"127.0.0.1", "127.0.0.1", "127.0.0.1"}, 1},
               {{"127.0.0.1", "127.1", "127.0.0.1"}, 2},
               {{"127.0.0.1", "127.1", "localhost"}, 3}};
  // The emulator's connection count runs on over the cases, so each is measured from here: the
  // totals after the three cases are 1, 3 and 6.
  int before = 0;
  for (const auto& c : cases) {
    ConnectParams params = e2e::ParamsFor(gateway_->Port());
    // Only the host texts are replaced; the ports stay as ParamsFor set them.
    for (int i = 0; i < 3; ++i) std::strcpy(params.servers[i].szHost, c.hosts[i]);
    EXPECT_EQ(ZRI_Open(0, &params, 1257, nullptr, 0, e2e::kLoginCmd, answer_, nullptr, -2), ZRI_ERR_HANDSHAKE);
    // The gateway may count a connection a little after the client has given up on it, so the
    // expected total is awaited before the exact comparison below, which also catches extra
    // attempts.
    EXPECT_TRUE(gateway_->WaitForConnection(before + c.connections, 2000));
    EXPECT_EQ(gateway_->ConnectionCount() - before, c.connections) << c.hosts[1] << " " << c.hosts[2];
    before = gateway_->ConnectionCount();
  }
}

TEST_F(CoreE2E, LoginSeqZeroIsAccepted) {
  gateway_->SetLoginSeqZero(true);
  EXPECT_EQ(Open(1257), ZRI_OK);
}

// A delay of -1 makes the emulator withhold the login answer. The open then fails with
// ZRI_ERR_LOGIN rather than the timeout code of a request, and the link falls back to status 2.
TEST_F(CoreE2E, LoginWithoutAnswerTimesOut) {
  gateway_->SetLoginDelay(-1);
  EXPECT_EQ(Open(1257, 300), ZRI_ERR_LOGIN);
  EXPECT_EQ(ZRI_GetStatus(0), 2);
}

TEST_F(CoreE2E, RefusedPortAndStopEvent) {
  // Read before Stop, while the gateway still listens; afterwards nothing accepts on this port and
  // the connection is refused.
  const uint16_t port = gateway_->Port();
  gateway_->Stop();
  ConnectParams params = e2e::ParamsFor(port);
  EXPECT_EQ(ZRI_Open(0, &params, 1257, nullptr, 0, e2e::kLoginCmd, answer_, nullptr, -2), ZRI_ERR_REFUSED);
  ZRI_EVENT stop = ZRI_CreateEvent();
  // Set before the open begins, so the same dead port now gives ZRI_ERR_EVENT1 instead of
  // ZRI_ERR_REFUSED: the stop event takes precedence.
  ZRI_SetEvent(stop);
  EXPECT_EQ(ZRI_Open(0, &params, 1257, nullptr, 0, e2e::kLoginCmd, answer_, stop, -2), ZRI_ERR_EVENT1);
  ZRI_DestroyEvent(stop);
}

TEST_F(CoreE2E, RequestPreparedWithOrderType) {
  // The settings are taken when the interface is initialised.
  std::strcpy(g_settings.szOrderType, "9");
  Restart(e2e::HostConfig());
  ASSERT_EQ(Open(1257), ZRI_OK);
  // Removes the handshake and login packets, so that Packets()[0] below is the request itself.
  gateway_->ClearPackets();
  ASSERT_EQ(Request("R|1001|7|2001||X|CUST001"), ZRI_OK);
  ASSERT_TRUE(gateway_->WaitForPackets(1, 2000));
  // Counting from 0, the empty field 4 goes out as a single space and the "X" in field 5 is
  // replaced by the order type "9"; the other fields are unchanged.
  EXPECT_EQ(gateway_->Packets()[0].text, "R|1001|7|2001| |9|CUST001");
}

// A host of the core that works for one customer: the exported layer's check
// of field 6, before anything is sent.
TEST_F(CoreE2E, SendAndWaitAsSendsOnlyTheCustomersRequests) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->ClearPackets();
  struct Case {
    const char* request;
    int result;
  };
  // Field 6 must equal the customer exactly: "CUST0011", which merely begins with "CUST001", is
  // refused, and so are an empty field and a missing one. It may be the last field or be followed
  // by others.
  const Case cases[] = {
      {"R|11|1|2001||X|CUST001|x", ZRI_OK},
      {"R|12|1|2001||X|CUST002|x", ZRI_ERR_CUSTOMER},
      {"R|13|1|2001||X|CUST0011", ZRI_ERR_CUSTOMER},
      {"R|14|1|2001||X||x", ZRI_ERR_CUSTOMER},
      {"R|15|1|2001||X", ZRI_ERR_CUSTOMER},
      {"R|16|1|2001||X|CUST001", ZRI_OK},
  };
  std::vector<std::string> sent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Cleared so that the reply of an earlier case cannot satisfy the prefix check.
    std::memset(reply_, 0, sizeof(reply_));
    ASSERT_EQ(ZRI_SendAndWaitAs(0, "CUST001", c.request, reply_, nullptr, 2000), c.result);
    if (c.result != ZRI_OK) continue;
    const std::string seq = std::string(c.request).substr(2, 5);  // fields 1 and 2: "11|1|"
    EXPECT_EQ(std::string(reply_).rfind("A|" + seq, 0), 0u) << reply_;
    sent.push_back(c.request);
  }
  ASSERT_TRUE(gateway_->WaitForPackets(sent.size(), 2000));
  // This wait is meant to run out: one packet more than the accepted requests would mean that a
  // refused one reached the gateway.
  EXPECT_FALSE(gateway_->WaitForPackets(sent.size() + 1, 300));
  const std::vector<GatewayPacket> packets = gateway_->Packets();
  ASSERT_EQ(packets.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(packets[i].text.substr(0, 5), sent[i].substr(0, 5));
  // Each round passes a null pointer for one of the three arguments and valid values for the other
  // two, so the error can only come from the one named in the trace.
  for (const char* missing : {"customer", "request", "answer"}) {
    SCOPED_TRACE(missing);
    const char* customer = std::strcmp(missing, "customer") == 0 ? nullptr : "CUST001";
    const char* request = std::strcmp(missing, "request") == 0 ? nullptr : "R|17|1|2001||X|CUST001";
    char* answer = std::strcmp(missing, "answer") == 0 ? nullptr : reply_;
    EXPECT_EQ(ZRI_SendAndWaitAs(0, customer, request, answer, nullptr, 2000), ZRI_ERR_ARGUMENT);
  }
}

TEST_F(CoreE2E, RequestTooLongIsRefusedBeforeSending) {
  g_settings.szOrderType[0] = '\0';
  Restart(e2e::HostConfig());
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->ClearPackets();
  // 8191 bytes fit the working buffer, but their empty fields come back as " ".
  std::string grows = "R|1|1|2001||X|CUST001|";
  // The head is 22 bytes, so the second run of 'p' is 8191 - 22 - 4001 - 100 = 4068 bytes. Both
  // runs stay below the field length refused further down, which leaves growth of the empty fields
  // as the reason for the refusal.
  grows += std::string(4000, 'p') + "|" + std::string(8191 - grows.size() - 4001 - 100, 'p');
  grows += std::string(100, '|');
  ASSERT_EQ(grows.size(), 8191u);
  EXPECT_EQ(Request(grows.c_str()), ZRI_ERR_ARGUMENT);
  // Longer than the working buffer, or a field longer than a field can hold.
  const std::string tooLong = "R|1|1|2001||X|CUST001|" + std::string(8200, 'p');
  EXPECT_EQ(Request(tooLong.c_str()), ZRI_ERR_ARGUMENT);
  // The whole text is well within the working buffer; only its last field, at 4097 bytes, is too
  // long.
  const std::string longField = "R|1|1|2001||X|CUST001|" + std::string(4097, 'p');
  EXPECT_EQ(Request(longField.c_str()), ZRI_ERR_ARGUMENT);
  EXPECT_FALSE(gateway_->WaitForPackets(1, 300));
  EXPECT_TRUE(TheRecorder().HasTrace("[0]SendData refused a request"));
  // A frame's body holds the CRC, the 8-digit key and at most 8182 bytes of
  // text: the largest request that fits still goes out whole, one more byte
  // is refused.
  std::string fits = "R|2|2|2001| |X|CUST001|";
  // The filler is spread over several fields to keep each below the field limit. The head is 23
  // bytes and this adds 8002, so the last field gets 8183 - 8025 = 158 bytes.
  fits += std::string(4000, 'f') + "|" + std::string(4000, 'f') + "|";
  fits += std::string(8183 - fits.size(), 'f');  // field 5 "X" becomes the empty OrderType: 8182 on the wire
  const std::string oneMore = fits + "f";
  // Tried before the request that fits: had it been sent, it would be Packets()[0] below and the
  // size check would fail.
  EXPECT_EQ(Request(oneMore.c_str()), ZRI_ERR_ARGUMENT);
  ASSERT_EQ(Request(fits.c_str()), ZRI_OK);
  ASSERT_TRUE(gateway_->WaitForPackets(1, 2000));
  EXPECT_EQ(gateway_->Packets()[0].text.size(), 8182u);
  EXPECT_TRUE(gateway_->Violations().empty());
}

TEST_F(CoreE2E, UnmatchedAnswersAreDiscarded) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  // The emulator sends two answers with other sequence numbers ahead of the right one. The waiting
  // request must skip both, leaving one trace line for each.
  gateway_->SetNonMatchingBefore(2);
  ASSERT_EQ(Request("R|555|9|2001||X|CUST001"), ZRI_OK);
  EXPECT_EQ(std::string(reply_).rfind("A|555|9|", 0), 0u) << reply_;
  EXPECT_EQ(TheRecorder().CountTrace("[0]丢弃一个序号不对的应答包["), 2u);
}

TEST_F(CoreE2E, WildcardAnswerMatches) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->SetAnswerMode(GatewayAnswerMode::kWildcard);
  ASSERT_EQ(Request("R|77|1|2001||X|CUST001"), ZRI_OK);
  // The answer carries a fixed sequence and "00" instead of the request's 77 and 1, and is still
  // accepted as its answer.
  EXPECT_EQ(std::string(reply_).rfind("A|1919750603503|00|", 0), 0u) << reply_;
}

TEST_F(CoreE2E, NoAnswerTimesOut) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->SetAnswerMode(GatewayAnswerMode::kNever);
  EXPECT_EQ(Request("R|1|1|2001||X|CUST001", 1, 200), ZRI_ERR_TIMEOUT);
}

TEST_F(CoreE2E, LinkDropDuringWaitEndsItAtOnce) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->SetAnswerMode(GatewayAnswerMode::kNever);
  // Waits until the request has reached the gateway, so the link drops while the main thread is
  // already waiting for the answer.
  std::thread dropper([&] {
    if (gateway_->WaitForRequests(1, 5000)) gateway_->DropLink();
  });
  const auto start = std::chrono::steady_clock::now();
  // EXPECT rather than ASSERT: an early return would destroy the still joinable thread, which
  // terminates the program. The wait allows 20 seconds, so ending within 10 shows that the drop
  // ended it and not the timeout.
  EXPECT_EQ(Request("R|1|1|2001||X|CUST001", 1, 20000), ZRI_ERR_RECEIVE);
  dropper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(CoreE2E, PushesArriveRaisedInOrder) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->PushNumbered(20, 12345, true);
  char buffer[8193];
  for (int i = 0; i < 20; ++i) {
    int index = -1;
    int length = 0;
    ASSERT_EQ(ZRI_ReceivePush(&index, buffer, &length, nullptr, 3000), ZRI_OK) << i;
    const std::string text(buffer);
    EXPECT_EQ(static_cast<int>(text.size()), length);
    EXPECT_EQ(index, 0);
    // The gateway pushes function 12345 and the host sees 13345, raised by 1000. The field after
    // it is the serial, which starts at 1.
    EXPECT_EQ(text.rfind("B| | |13345|" + std::to_string(i + 1) + "|", 0), 0u) << text;
  }
  EXPECT_EQ(ZRI_GetPushCount(), 0);
}

TEST_F(CoreE2E, PushQueueOverwritesOldestUnderBurst) {
  InterfaceConfig config = e2e::HostConfig();
  config.nPushQueueSize = 4;
  Restart(config);
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->PushNumbered(10, 12345, true);
  // Six drops mean that all ten packets have gone through the four-place queue. Numbers 7 to 10
  // remain, so the first fetch below returns 7.
  ASSERT_TRUE(WaitUntil([] { return ZRI_GetDroppedPushCount() >= 6; }, 3000));
  EXPECT_EQ(ZRI_GetPushCount(), 4);
  char buffer[8193];
  int index = 0;
  int length = 0;
  ASSERT_EQ(ZRI_ReceivePush(&index, buffer, &length, nullptr, 1000), ZRI_OK);
  EXPECT_EQ(std::string(buffer).rfind("B| | |13345|7|", 0), 0u) << buffer;
}

TEST_F(CoreE2E, GatewayHeartbeatIsAnswered) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  uint32_t seq = 0;
  ASSERT_TRUE(gateway_->SendHeartbeat(&seq));
  ASSERT_TRUE(gateway_->WaitForHeartbeatReplies(1, 3000));
  // The reply must carry the sequence number of the gateway's own heartbeat.
  EXPECT_EQ(gateway_->HeartbeatReplies()[0], seq);
  // Frames behind a heartbeat in the same read are taken at once.
  ASSERT_EQ(Request("R|3|3|2001||X|CUST001"), ZRI_OK);
}

TEST_F(CoreE2E, ClientHeartbeatsAfterSilence) {
  InterfaceConfig config = e2e::HostConfig();
  config.nKeepAliveIdle = 1;
  config.nKeepAliveWait = 3;
  config.nKeepAliveMisses = 3;
  Restart(config);
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->ClearPackets();
  // Picks the client's heartbeats, packets of type 2, out of everything recorded since
  // ClearPackets and returns their sequence numbers in order of arrival.
  auto heartbeats = [&] {
    std::vector<uint32_t> seqs;
    for (const auto& p : gateway_->Packets())
      if (p.nType == 2) seqs.push_back(p.nSeq);
    return seqs;
  };
  ASSERT_TRUE(WaitUntil([&] { return heartbeats().size() >= 2; }, 10000));
  const auto seqs = heartbeats();
  // Heartbeats are numbered from 1 on their own; the login before them does not advance this
  // count.
  EXPECT_EQ(seqs[0], 1u);
  EXPECT_EQ(seqs[1], 2u);
  EXPECT_EQ(gateway_->HeartbeatsAnswered(), static_cast<int>(seqs.size()));
  EXPECT_EQ(ZRI_GetStatus(0), 5);
}

TEST_F(CoreE2E, SilentGatewayEndsTheLinkAndReloginFollows) {
  InterfaceConfig config = e2e::HostConfig();
  // The smallest values for idle time, wait and misses, so that a single unanswered heartbeat is
  // enough to give up the link within the test's time.
  config.nKeepAliveIdle = 1;
  config.nKeepAliveWait = 1;
  config.nKeepAliveMisses = 1;
  Restart(config);
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->SetSilent(true);
  ASSERT_TRUE(WaitUntil([] { return ZRI_GetStatus(0) == 6; }, 15000));
  // Lifted only after status 6 has been seen. Earlier, the heartbeat could still be answered and
  // the link would never be lost.
  gateway_->SetSilent(false);
  ASSERT_TRUE(WaitUntil([] { return ZRI_GetStatus(0) == 5; }, 15000));
  ASSERT_EQ(Request("R|4|4|2001||X|CUST001"), ZRI_OK);
}

TEST_F(CoreE2E, AbruptCloseLeadsToRelogin) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  ASSERT_TRUE(gateway_->DropLink());
  // The loss has to be seen first: straight after the drop the status may still be 5 from the old
  // login, and the next wait would pass without any re-login.
  ASSERT_TRUE(WaitUntil([] { return ZRI_GetStatus(0) == 6; }, 5000));
  ASSERT_TRUE(WaitUntil([] { return ZRI_GetStatus(0) == 5; }, 10000));
  EXPECT_GE(gateway_->LoginCount(), 2);
  ASSERT_EQ(Request("R|5|5|2001||X|CUST001"), ZRI_OK);
  const auto statuses = TheRecorder().Statuses();
  // One report for the open (2 -> 5), then 5 -> 6, forced 6 -> 6 per attempt, and 6 -> 5.
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], (std::array<int, 2>{2, 5}));
  EXPECT_EQ(statuses[1], (std::array<int, 2>{5, 6}));
  EXPECT_EQ(statuses[2], (std::array<int, 2>{6, 6}));
  // Checked from the end, since the number of 6 -> 6 reports depends on how many attempts the
  // re-login took.
  EXPECT_EQ(statuses.back(), (std::array<int, 2>{6, 5}));
  EXPECT_TRUE(gateway_->Violations().empty());
}

TEST_F(CoreE2E, BrokenFramesEndTheLinkAndReloginFollows) {
  using Fault = bool (CGatewayEmulator::*)();
  // Member function pointers let one loop run both faults: a frame cut off in the middle and one
  // that is too long.
  const Fault faults[] = {&CGatewayEmulator::DropMidFrame, &CGatewayEmulator::SendOverlong};
  ASSERT_EQ(Open(1257), ZRI_OK);
  for (Fault fault : faults) {
    // The status may still read 5 for the old link just after a fault. Only a login count above
    // this value together with status 5 proves that a new login took place.
    const int logins = gateway_->LoginCount();
    ASSERT_TRUE((gateway_.get()->*fault)());
    ASSERT_TRUE(WaitUntil([&] { return gateway_->LoginCount() > logins && ZRI_GetStatus(0) == 5; }, 15000));
  }
  for (bool inBody : {false, true}) {
    const int logins = gateway_->LoginCount();
    ASSERT_TRUE(gateway_->SendBadCrc(inBody));
    ASSERT_TRUE(WaitUntil([&] { return gateway_->LoginCount() > logins && ZRI_GetStatus(0) == 5; }, 15000));
  }
  const int logins = gateway_->LoginCount();
  ASSERT_TRUE(gateway_->SendGarbage());
  ASSERT_TRUE(WaitUntil([&] { return gateway_->LoginCount() > logins && ZRI_GetStatus(0) == 5; }, 15000));
  ASSERT_EQ(Request("R|6|6|2001||X|CUST001"), ZRI_OK);
}

TEST_F(CoreE2E, EndOfServiceParksAndLeavesTheRecordFetchable) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  ASSERT_TRUE(gateway_->PushEndOfService());
  // The status goes to 2, not to 6 as after a lost link: the end of service stops the core from
  // logging in again.
  ASSERT_TRUE(WaitUntil([] { return ZRI_GetStatus(0) == 2; }, 5000));
  EXPECT_EQ(ZRI_GetPushCount(), 1);
  char buffer[8193];
  int index = -1;
  int length = 0;
  ASSERT_EQ(ZRI_ReceivePush(&index, buffer, &length, nullptr, 1000), ZRI_OK);
  EXPECT_EQ(std::string(buffer).rfind("B| | |16007|", 0), 0u) << buffer;
  // With the one record taken and the link parked, a further fetch reports the missing connection
  // instead of running into its timeout.
  EXPECT_EQ(ZRI_ReceivePush(&index, buffer, &length, nullptr, 100), ZRI_ERR_NOT_CONNECTED);
  // No re-login follows.
  EXPECT_FALSE(gateway_->WaitForConnection(2, 2500));
  EXPECT_EQ(ZRI_GetStatus(0), 2);
}

TEST_F(CoreE2E, FloodOfUntakenAnswersDoesNotBlockStop) {
  InterfaceConfig config = e2e::HostConfig();
  config.nAnswerQueueSize = 2;
  Restart(config);
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->SetNonMatchingBefore(50);
  // Sends without waiting for the answer, so nobody takes the 50 unmatched answers out of the
  // two-place queue. ZRI_Stop must still return while the receiving side faces a full queue.
  ASSERT_EQ(ZRI_Send(0, "R|1|1|2001||X|CUST001"), ZRI_OK);
  ASSERT_TRUE(gateway_->WaitForRequests(1, 2000));
  std::this_thread::yield();
  EXPECT_EQ(ZRI_Stop(), ZRI_OK);
  EXPECT_EQ(ZRI_GetStatus(0), 1);
}

// ---- push thread and callbacks

std::mutex g_pushLock;
// Filled by OnPush on the core's thread and read by the tests, hence under g_pushLock. Entry i
// here belongs to entry i of g_pushLengths.
std::vector<std::string> g_pushed;
std::vector<int> g_pushLengths;
// SetUp does not reset this flag or the delay below, so a test that sets one has to put it back
// before it ends.
std::atomic<bool> g_throw{false};
std::atomic<int> g_callbackDelayMs{0};

// Stands in for a host's push callback. It sleeps before taking the lock, so tests can poll the
// results during a slow call, and it records the packet before throwing, so a failing call still
// counts as delivered.
void ZRI_CALLBACK OnPush(int32_t index, const char* data, int32_t length) {
  if (g_callbackDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_callbackDelayMs.load()));
  {
    std::lock_guard<std::mutex> g(g_pushLock);
    g_pushed.emplace_back(data);
    g_pushLengths.push_back(length);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(data[length], '\0');
  }
  // An int is not derived from std::exception, so a handler for that class alone would let it
  // through.
  if (g_throw) throw 42;
}

// Starts the interface with OnPush already configured, so pushed packets go to the callback rather
// than being left for ZRI_ReceivePush.
class PushThreadE2E : public CoreE2E {
 protected:
  void SetUp() override {
    g_pushed.clear();
    g_pushLengths.clear();
    InterfaceConfig config = e2e::HostConfig();
    config.pOnReadPushData = OnPush;
    StartAll(config);
  }
  size_t Delivered() {
    std::lock_guard<std::mutex> g(g_pushLock);
    return g_pushed.size();
  }
};

TEST_F(PushThreadE2E, CallbackReceivesPacketsInOrder) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  EXPECT_TRUE(TheRecorder().HasTrace("PushThread开始") ||
              WaitUntil([] { return TheRecorder().HasTrace("PushThread开始"); }, 2000));
  gateway_->PushNumbered(30, 12345, true);
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 30; }, 5000));
  // Delivered() has reached 30 and nothing more is pushed, so no callback is adding to the vectors
  // while this loop reads them without the lock.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(g_pushed[i].rfind("B| | |13345|" + std::to_string(i + 1) + "|", 0), 0u) << g_pushed[i];
    EXPECT_EQ(g_pushLengths[i], static_cast<int>(g_pushed[i].size()));
  }
  EXPECT_EQ(ZRI_GetPushCount(), 0);
  char buffer[8193];
  int index = 0;
  int length = 0;
  // With a callback configured, fetching by hand is refused with a code of its own, whether or not
  // packets are queued.
  EXPECT_EQ(ZRI_ReceivePush(&index, buffer, &length, nullptr, 100), ZRI_ERR_PUSH_CALLBACK);
}

TEST_F(PushThreadE2E, ThrowingCallbackKeepsReceiving) {
  g_throw = true;
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->PushNumbered(5, 12345, true);
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 5; }, 5000));
  // Awaited separately, because the trace is written only after the callback has recorded its
  // packet and thrown. Five lines mean that the thread went on after each exception.
  ASSERT_TRUE(WaitUntil([] { return TheRecorder().CountTrace("pOnReadPushData except") == 5; }, 2000));
  g_throw = false;
}

TEST_F(PushThreadE2E, SlowCallbackLosesTheOldestWhenTheQueueOverflows) {
  InterfaceConfig config = e2e::HostConfig();
  // Restart takes a whole new configuration, so the callback that SetUp installed has to be given
  // again.
  config.pOnReadPushData = OnPush;
  config.nPushQueueSize = 4;
  Restart(config);
  // At 20 ms for each packet the callback falls far behind the burst of 30, and the four-place
  // queue overflows.
  g_callbackDelayMs = 20;
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->PushNumbered(30, 12345, true);
  // The last packet always survives: the queue drops from its old end.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(g_pushLock);
        return !g_pushed.empty() && g_pushed.back().rfind("B| | |13345|30|", 0) == 0;
      },
      10000));
  g_callbackDelayMs = 0;
  std::lock_guard<std::mutex> g(g_pushLock);
  EXPECT_LT(g_pushed.size(), 30u);
  // Each of the 30 packets was either delivered or dropped, so the two counts must add up to 30.
  EXPECT_EQ(ZRI_GetDroppedPushCount(), static_cast<int64_t>(30 - g_pushed.size()));
  int previous = 0;
  for (const std::string& text : g_pushed) {
    // "B| | |13345|" is 12 characters long, so the serial starts at offset 12 and atoi stops at
    // the next "|". Serials may have gaps from drops but must keep rising.
    const int serial = std::atoi(text.c_str() + 12);
    EXPECT_GT(serial, previous) << text;
    previous = serial;
  }
}

TEST_F(PushThreadE2E, StopEndsTheThreadAndStartDeliversAgain) {
  ASSERT_EQ(ZRI_Stop(), ZRI_OK);
  ASSERT_TRUE(WaitUntil([] { return TheRecorder().HasTrace("PushThread正常退出"); }, 2000));
  // Started again without a new initialisation: the callback from the first configuration must
  // still be in force and get a new push thread.
  ASSERT_EQ(ZRI_Start(), ZRI_OK);
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->PushNumbered(3, 12345, true);
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 3; }, 5000));
}

// What a status callback sees of a login it reports: a host that acts on it
// (sends a request, waits for a pushed packet) must find the link ready. A
// wait of 0 ms for a pushed packet from the callback times out; while the
// link's "not ready" event is still set it would end as a lost link (-5).
std::atomic<int> g_nWaitAtLogin{1};

// Passes every change on to the recorder, then probes only on a report of status 5. The stored
// result replaces the initial 1, which stands for "no login reported yet".
void ZRI_CALLBACK ProbeAtLogin(int32_t index, int32_t from, int32_t to) {
  e2e::RecordStatus(index, from, to);
  if (to != 5) return;
  int from_index = 0;
  int length = 0;
  char buffer[8192];
  g_nWaitAtLogin = ZRI_ReceivePush(&from_index, buffer, &length, nullptr, 0);
}

TEST_F(CoreE2E, LoginIsReportedWithTheLinkReady) {
  InterfaceConfig config = e2e::HostConfig();
  config.pOnStatusChange = ProbeAtLogin;
  Restart(config);
  g_nWaitAtLogin = 1;
  ASSERT_EQ(Open(1257), ZRI_OK);
  // exchange puts the 1 back, so the wait after the drop can only be ended by the report of the
  // second login.
  EXPECT_EQ(g_nWaitAtLogin.exchange(1), ZRI_ERR_TIMEOUT);  // the open's report, on this thread
  ASSERT_TRUE(gateway_->DropLink());
  ASSERT_TRUE(WaitUntil([] { return g_nWaitAtLogin.load() != 1; }, 10000));
  EXPECT_EQ(g_nWaitAtLogin.load(), ZRI_ERR_TIMEOUT);  // the new login's, on the receive thread
}

TEST_F(CoreE2E, OneStatusReportPerOpen) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  ASSERT_EQ(Open(1257), ZRI_OK);  // an open while logged in: 5 -> 5, reported once
  const auto statuses = TheRecorder().Statuses();
  // Exactly two: a repeated open on a live link adds one report and shows no intermediate status.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], (std::array<int, 2>{2, 5}));
  EXPECT_EQ(statuses[1], (std::array<int, 2>{5, 5}));
}

}  // namespace
