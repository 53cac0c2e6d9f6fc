// The exported functions against the gateway emulator: the company-name key,
// the customer binding, answers, pushes and the fixed defaults.
#if defined(__linux__)
#include <dirent.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ZRInterB2C.h"
#include "base/ResultCodes.h"
#include "base/Settings.h"
#include "common/B2cFixture.h"
#include "common/E2eSupport.h"
#include "core/CoreState.h"
#include "port/Sync.h"
#include "port/System.h"
#include "support/CmdQueue.h"

namespace {

using e2e::WaitUntil;

class B2cE2E : public e2e::B2cFixture {
 protected:
  int Open(const char* company = e2e::kB2cCompany, const char* login = e2e::kLoginCmd) {
    return ZRI_Open_B2C(company, "127.0.0.1", gateway_->Port(), 0, "", 0, "", "", login, answer_);
  }

  void TearDown() override {
    e2e::B2cFixture::TearDown();
    g_settings.nPushWaitUs = savedPushWait_;
  }

  // Makes the interface again with a wait for room far longer than the
  // pauses of a test, so that a loaded machine that stretches them does not
  // decide the outcome; the push queue takes the setting when it is made.
  // The setting is restored after the test.
  void RemakeWithPushWait(int us) {
    ASSERT_EQ(ZRI_CleanUp_B2C(), ZRI_OK);
    g_settings.nPushWaitUs = us;
    ASSERT_EQ(ZRI_InitSystem_B2C(), ZRI_OK);
    ASSERT_EQ(ZRI_Start_B2C(), ZRI_OK);
  }

  // Logs in with a wait for room of 2 s, fills the push queue (64 places)
  // with pushed packets, takes one, so that the host counts as fetching, and
  // has 16 more pushed: the receive thread then waits for room. Returns the
  // packets the queue has seen.
  int OpenAndWaitForRoom() {
    RemakeWithPushWait(2000000);
    EXPECT_EQ(Open(), ZRI_OK);
    gateway_->PushNumbered(64, 12345, true);
    EXPECT_TRUE(WaitUntil([] { return ZRI_CheckPushDataArrival_B2C() == 64; }, 5000));
    char data[8192];
    int length = 0;
    EXPECT_EQ(ZRI_ReceivePushData_B2C(data, &length), ZRI_OK);
    gateway_->PushNumbered(16, 12345, true);
    // The first of them takes the free place; the thread then waits.
    EXPECT_TRUE(WaitUntil([] { return ZRI_CheckPushDataArrival_B2C() == 64; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 64 - 1 + 16;
  }

  const int savedPushWait_ = g_settings.nPushWaitUs;
  char answer_[8193] = {};
  char reply_[8192] = {};
};

TEST_F(B2cE2E, OpenLogsInWithTheCompanyKey) {
  ASSERT_EQ(Open(), ZRI_OK);
  EXPECT_EQ(ZRI_GetConnectionStatus_B2C(), 5);
  EXPECT_NE(std::string(answer_).find("|Y|"), std::string::npos) << answer_;
  const auto packets = gateway_->Packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].record.dllId1, 4711);
  EXPECT_EQ(packets[0].record.dllId2, -12);
  EXPECT_EQ(packets[0].header.cipher, 1);
  EXPECT_EQ(packets[0].header.compress, 1);
  EXPECT_TRUE(gateway_->Violations().empty());
}

TEST_F(B2cE2E, WrongCompanyFailsTheHandshake) {
  EXPECT_EQ(Open("Another Company"), ZRI_ERR_HANDSHAKE);
  EXPECT_EQ(ZRI_GetConnectionStatus_B2C(), 2);
  // A retry with the right name starts from a zero key again.
  EXPECT_EQ(Open(), ZRI_OK);
}

TEST_F(B2cE2E, PortsAndProxyTypesOutsideTheirRangeAreRefusedBeforeAnyConnect) {
  // Cut to 16 bits, port + 65536 would reach the gateway's port; type 9
  // with a proxy host would connect straight to the gateway.
  const int port = gateway_->Port();
  const struct {
    int serverPort;
    int proxyType;
    const char* proxyHost;
    int proxyPort;
  } cases[] = {{port + 65536, 0, "", 0}, {port - 65536, 0, "", 0}, {0, 0, "", 0},
               {port, 9, "127.0.0.1", port}, {port, -1, "127.0.0.1", port}, {port, 1, "127.0.0.1", port + 65536}};
  for (const auto& c : cases) {
    EXPECT_EQ(ZRI_Open_B2C(e2e::kB2cCompany, "127.0.0.1", c.serverPort, c.proxyType, c.proxyHost, c.proxyPort, "",
                           "", e2e::kLoginCmd, answer_),
              ZRI_ERR_ARGUMENT)
        << c.serverPort << " " << c.proxyType << " " << c.proxyPort;
  }
  EXPECT_FALSE(gateway_->WaitForConnection(1, 300));
  EXPECT_EQ(ZRI_GetConnectionStatus_B2C(), 2);
}

TEST_F(B2cE2E, AZeroByteInsideAnAnswerLeavesNoPhantomAnswerForTheNextRequest) {
  ASSERT_EQ(Open(), ZRI_OK);
  // Behind the zero stands what reads as a further part of this answer,
  // which the next request without a function number would take.
  gateway_->SetAnswer(2001, std::string("Y|ok\0A|800|1|Y|phantom", 22));
  ASSERT_EQ(ZRI_SendToServer_B2C("R|800|1|2001||X|CUST001", reply_), ZRI_OK);
  EXPECT_STREQ(reply_, "A|800|1|Y|ok");
  // Without a function number the request is first offered waiting
  // answers: there must be none.
  ASSERT_EQ(ZRI_SendToServer_B2C("R|801|1|||X|CUST001", reply_), ZRI_OK);
  EXPECT_STRNE(reply_, "A|800|1|Y|phantom");
  EXPECT_EQ(std::string(reply_).rfind("A|801|1|", 0), 0u) << reply_;
  EXPECT_EQ(gateway_->RequestCount(), 2);
}

TEST_F(B2cE2E, WrongPasswordIsAnsweredN) {
  ASSERT_EQ(Open(e2e::kB2cCompany, "R|1|1|6011||X|CUST001|wrong"), ZRI_OK);
  EXPECT_NE(std::string(answer_).find("|N|"), std::string::npos) << answer_;
  EXPECT_EQ(ZRI_GetConnectionStatus_B2C(), 5);
}

TEST_F(B2cE2E, RequestsAreBoundToTheCustomer) {
  ASSERT_EQ(Open(), ZRI_OK);
  gateway_->ClearPackets();
  ASSERT_EQ(ZRI_SendToServer_B2C("R|900|1|2001||X|CUST001", reply_), ZRI_OK);
  EXPECT_EQ(std::string(reply_).rfind("A|900|1|", 0), 0u) << reply_;
  ASSERT_TRUE(gateway_->WaitForPackets(1, 2000));
  EXPECT_EQ(gateway_->Packets()[0].text, "R|900|1|2001| |7|CUST001");
  gateway_->ClearPackets();
  EXPECT_EQ(ZRI_SendToServer_B2C("R|901|1|2001||X|CUST002", reply_), ZRI_ERR_CUSTOMER);
  EXPECT_EQ(ZRI_SendToServer_B2C("R|902|1|2001", reply_), ZRI_ERR_CUSTOMER);
  EXPECT_FALSE(gateway_->WaitForPackets(1, 300));
  char message[64];
  EXPECT_EQ(ZRI_GetErrorMessage_B2C(ZRI_ERR_CUSTOMER, message, sizeof(message)), ZRI_ERR_CUSTOMER);
  EXPECT_STREQ(message, "[ZRI_B2C]客户号校验失败.");
}

#if defined(__linux__)
// Times the thread of this process named `name` gave up its core, or -1.
long VoluntarySwitchesOf(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  long switches = -1;
  while (const dirent* entry = readdir(tasks)) {
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string threadName;
    if (!std::getline(comm, threadName) || threadName != name) continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stol(line.substr(24));
    }
  }
  closedir(tasks);
  return switches;
}

// A host thread waiting for its answer reads and decodes it itself: the
// receive thread, which leaves the socket to it, wakes about once a
// millisecond to look after the link, not once an answer.
TEST_F(B2cE2E, TheWaitingHostThreadReadsItsAnswersItself) {
  ASSERT_EQ(Open(), ZRI_OK);
  ASSERT_EQ(ZRI_SendToServer_B2C("R|900|1|2001||X|CUST001", reply_), ZRI_OK);
  const long before = VoluntarySwitchesOf("ReceiveThread");
  ASSERT_GE(before, 0) << "no thread named ReceiveThread";
  constexpr int kTrips = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTrips; ++i) ASSERT_EQ(ZRI_SendToServer_B2C("R|900|1|2001||X|CUST001", reply_), ZRI_OK);
  const long elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const long slept = VoluntarySwitchesOf("ReceiveThread") - before;
  // Round trips of a millisecond or more would let a thread woken for each
  // answer pass unseen.
  if (elapsedMs > kTrips / 2) GTEST_SKIP() << kTrips << " round trips took " << elapsedMs << " ms: too slow to tell";
  EXPECT_LT(slept, elapsedMs + kTrips / 10) << "the receive thread slept " << slept << " times in " << elapsedMs
                                            << " ms of " << kTrips << " round trips";
}
#endif

TEST_F(B2cE2E, PushesAreCountedAndFetched) {
  ASSERT_EQ(Open(), ZRI_OK);
  gateway_->PushNumbered(3, 12345, true);
  ASSERT_TRUE(WaitUntil([] { return ZRI_CheckPushDataArrival_B2C() == 3; }, 3000));
  char data[8192];
  int length = 0;
  ASSERT_EQ(ZRI_ReceivePushData_B2C(data, &length), ZRI_OK);
  EXPECT_EQ(length, static_cast<int>(std::strlen(data)));
  EXPECT_EQ(std::string(data).rfind("B| | |13345|1|", 0), 0u) << data;
  EXPECT_EQ(ZRI_CheckPushDataArrival_B2C(), 2);
}

// A host that keeps fetching, with pauses in which the receive thread would
// fill the 64 places of the push queue many times over, loses no packet:
// the receive thread waits for room (PushWaitUs) before it drops.
TEST_F(B2cE2E, AHostThatKeepsFetchingLosesNoPushedPacket) {
  EXPECT_EQ(g_settings.nPushWaitUs, kDefaultPushWaitUs);
  RemakeWithPushWait(1000000);
  ASSERT_EQ(Open(), ZRI_OK);
  constexpr int kFlood = 20000;
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    gateway_->PushNumbered(kFlood, 12345, true);
    pushed = true;
  });
  int fetched = 0;
  int outOfOrder = 0;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto lastFetch = Clock::now();
  while (fetched < kFlood && Clock::now() < deadline) {
    char data[8192];
    int length = 0;
    if (ZRI_ReceivePushData_B2C(data, &length) != ZRI_OK) {
      // Sent in full and nothing more for a second: the rest was lost.
      if (pushed && Clock::now() - lastFetch > std::chrono::seconds(1)) break;
      continue;
    }
    lastFetch = Clock::now();
    const std::string expected = "B| | |13345|" + std::to_string(fetched + 1) + "|";
    if (std::string(data).rfind(expected, 0) != 0) ++outOfOrder;
    ++fetched;
    if (fetched % 2500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  pusher.join();
  EXPECT_EQ(fetched, kFlood);
  EXPECT_EQ(outOfOrder, 0);
  CCmdQueue* const queue = CorePushQueue();
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->GetDroppedCount(), 0);
}

// A close while the receive thread waits for room in the push queue is
// taken at once, and the pushed packets it had read are queued (the oldest
// dropped for them) rather than lost unseen.
TEST_F(B2cE2E, CloseDuringAWaitForRoomLosesNoPacketUnseen) {
  const int seen = OpenAndWaitForRoom();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ZRI_Close_B2C(), ZRI_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  CCmdQueue* const queue = CorePushQueue();
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->GetCount(), 64);
  EXPECT_EQ(queue->GetCount() + queue->GetDroppedCount(), seen);
}

// A request's answer comes behind the pushed packets; the host that waits
// for it takes no pushed packet meanwhile, so the receive thread must not
// wait for room then.
TEST_F(B2cE2E, ARequestIsAnsweredWhileThePushQueueIsFull) {
  const int seen = OpenAndWaitForRoom();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(ZRI_SendToServer_B2C("R|900|1|2001||X|CUST001", reply_), ZRI_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  EXPECT_EQ(std::string(reply_).rfind("A|900|1|", 0), 0u) << reply_;
  CCmdQueue* const queue = CorePushQueue();
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->GetCount() + queue->GetDroppedCount(), seen);
}

// The socket has data at every wait of the receive thread while the
// gateway floods it; a close must still be taken between two reads rather
// than wait until the flood ends.
TEST_F(B2cE2E, CloseDuringAFloodOfPushesDoesNotWaitForItsEnd) {
  ASSERT_EQ(Open(), ZRI_OK);
  constexpr int kFlood = 300000;
  std::thread pusher([this] { gateway_->PushNumbered(kFlood, 12345, true); });
  const bool arriving = WaitUntil([] { return ZRI_CheckPushDataArrival_B2C() > 0; }, 30000);
  EXPECT_EQ(ZRI_Close_B2C(), ZRI_OK);
  CCmdQueue* const queue = CorePushQueue();
  ASSERT_NE(queue, nullptr);
  const int received = queue->GetCount() + queue->GetDroppedCount();
  pusher.join();
  ASSERT_TRUE(arriving);
  EXPECT_LT(received, kFlood) << "the close waited until every pushed packet was read";
}

TEST_F(B2cE2E, ConnectFailuresAndBadArguments) {
#if defined(ZRI_TEST_OFFLINE_RESOLVER)
  EXPECT_EQ(ZRI_Open_B2C("X", "nohost.invalid", 1, 0, "", 0, "", "", e2e::kLoginCmd, answer_),
            ZRI_ERR_RESOLVE);
#endif
  EXPECT_EQ(ZRI_Open_B2C("", "127.0.0.1", gateway_->Port(), 0, "", 0, "", "", e2e::kLoginCmd, answer_),
            ZRI_ERR_ARGUMENT);
  EXPECT_EQ(ZRI_Open_B2C(nullptr, "127.0.0.1", 1, 0, "", 0, "", "", e2e::kLoginCmd, answer_), ZRI_ERR_ARGUMENT);
  EXPECT_EQ(ZRI_Open_B2C("X", "a-very-long-host-name.example", 1, 0, "", 0, "", "", e2e::kLoginCmd, answer_),
            ZRI_ERR_ARGUMENT);
  EXPECT_EQ(ZRI_Open_B2C("X", "127.0.0.1", 1, 0, "", 0, "", "", "R|1|6011", answer_), ZRI_ERR_ARGUMENT);
  EXPECT_EQ(ZRI_SendToServer_B2C(nullptr, reply_), ZRI_ERR_ARGUMENT);
  EXPECT_EQ(ZRI_ReceivePushData_B2C(nullptr, nullptr), ZRI_ERR_ARGUMENT);
  char message[8];
  std::memset(message, 'x', sizeof(message));
  EXPECT_EQ(ZRI_GetErrorMessage_B2C(-2, message, 0), -2);
  EXPECT_EQ(message[0], 'x');
  EXPECT_EQ(ZRI_GetErrorMessage_B2C(-2, message, 6), -2);
  EXPECT_STREQ(message, "[ZRI]");
}

TEST_F(B2cE2E, LifecycleThroughTheExports) {
  EXPECT_EQ(ZRI_InitSystem_B2C(), ZRI_ERR_ALREADY_INIT);
  EXPECT_EQ(ZRI_Start_B2C(), ZRI_ERR_ALREADY_STARTED);
  EXPECT_EQ(ZRI_GetConnectionStatus_B2C(), 1);
  EXPECT_EQ(ZRI_Stop_B2C(), ZRI_ERR_STOP);
  EXPECT_EQ(ZRI_CleanUp_B2C(), ZRI_OK);
  EXPECT_EQ(ZRI_GetConnectionStatus_B2C(), 0);
  EXPECT_EQ(ZRI_InitSystem_B2C(), ZRI_OK);
  EXPECT_EQ(ZRI_Start_B2C(), ZRI_OK);
  EXPECT_EQ(Open(), ZRI_OK);
}

}  // namespace
