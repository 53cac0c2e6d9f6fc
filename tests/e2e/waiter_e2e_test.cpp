// A host thread that waits for its answer reads the link itself: pushed
// packets that share a write with its answer, the end of the link while it
// waits, heartbeats and the keep-alive during its wait, a close or stop from
// another thread, and several callers under a push stream.
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreFixture.h"
#include "base/ResultCodes.h"
#include "common/E2eSupport.h"
#include "connection/FieldList.h"

namespace {

using e2e::TheRecorder;
using e2e::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr int kPushFunction = 12345;
// The function numbers of pushes as the host gets them (raised by 1000).
const std::string kRaisedPush = "13345";
const std::string kRaisedEndOfService = "16007";
// The longest a call may take to end once its cause is there.
constexpr long long kPromptMs = 3000;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string FieldOf(const std::string& text, int n) {
  CSList list;
  list.Split(text.c_str(), '|');
  return list.GetBuff(n);
}

// The next pushed packet the host fetches within timeoutMs, or none.
std::optional<std::string> FetchPush(int timeoutMs) {
  char buffer[8193];
  int index = -1;
  int length = 0;
  if (ZRI_ReceivePush(&index, buffer, &length, nullptr, timeoutMs) != ZRI_OK) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(length));
}

// A request on its own thread, for tests that act while it waits.
class PendingRequest {
 public:
  PendingRequest(const char* request, int timeoutMs)
      : m_start(Clock::now()), m_result(std::async(std::launch::async, [this, request, timeoutMs] {
          const int r = ZRI_SendAndWait(0, 1, request, m_reply, nullptr, timeoutMs);
          m_nElapsedMs = MsSince(m_start);
          m_bDone = true;
          return r;
        })) {}
  ~PendingRequest() {
    if (m_result.valid()) m_result.wait();
  }
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  bool Done() const { return m_bDone.load(); }
  // Its result, waited for at most limitMs (ZRI_ERR_INTERNAL: still waiting).
  int Result(int limitMs) {
    if (m_result.wait_for(std::chrono::milliseconds(limitMs)) != std::future_status::ready) return ZRI_ERR_INTERNAL;
    return m_result.get();
  }
  long long ElapsedMs() const { return m_nElapsedMs.load(); }
  std::string Reply() const { return m_reply; }

 private:
  char m_reply[8192] = {};
  std::atomic<bool> m_bDone{false};
  std::atomic<long long> m_nElapsedMs{-1};
  Clock::time_point m_start;
  std::future<int> m_result;
};

using WaiterE2E = e2e::CoreFixture;

// Pushed packets ahead of and behind an answer, in the answer's write: the
// request gets its answer, the host every packet in order, and those behind
// the answer come without another request or other traffic to move them.
TEST_F(WaiterE2E, PushesSharingTheAnswersWriteReachTheHostInOrder) {
  const struct {
    int protocol, before, after;
  } cases[] = {
      {1257, 1, 1}, {1257, 0, 1}, {1257, 3, 0}, {1001, 1, 3}, {1258, 2, 2},
      {1257, 2, 40},  // more behind the answer than one pass stages
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("protocol " + std::to_string(c.protocol) + ", " + std::to_string(c.before) + " ahead, " +
                 std::to_string(c.after) + " behind");
    ASSERT_EQ(Open(c.protocol), ZRI_OK);
    const uint64_t first = gateway_->PushNumbered(1);  // the serial the pushes go on from
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(FetchPush(kPromptMs).has_value());
    gateway_->SetPushesAroundAnswers(c.before, c.after, kPushFunction);
    ASSERT_EQ(Request("R|31|7|2001||X|CUST001"), ZRI_OK);
    EXPECT_EQ(std::string(reply_), "A|31|7|2001|Y|OK");
    gateway_->SetPushesAroundAnswers(0, 0);
    for (int i = 0; i < c.before + c.after; ++i) {
      const std::optional<std::string> push = FetchPush(kPromptMs);
      ASSERT_TRUE(push.has_value()) << "push " << i << " of " << c.before + c.after;
      EXPECT_EQ(FieldOf(*push, 3), kRaisedPush) << *push;
      EXPECT_EQ(FieldOf(*push, 4), std::to_string(first + 1 + static_cast<uint64_t>(i))) << *push;
    }
    EXPECT_EQ(ZRI_GetPushCount(), 0);
    EXPECT_EQ(ZRI_GetDroppedPushCount(), 0);
    // The next request gets its own answer, nothing left over in front of it.
    ASSERT_EQ(Request("R|32|8|2001||X|CUST001"), ZRI_OK);
    EXPECT_EQ(std::string(reply_), "A|32|8|2001|Y|OK");
    EXPECT_EQ(ZRI_GetStatus(0), 5);
    ASSERT_EQ(ZRI_Close(0), ZRI_OK);
  }
  EXPECT_FALSE(TheRecorder().HasTrace("丢弃一个序号不对的应答包"));
}

// The rest of an answer (its further parts or copies) arrived in one write
// with the part a request took: the next request that clears the queue
// gets its own answer, never that rest, also when its match fields are the
// same or the gateway answers with the wildcard ones.
TEST_F(WaiterE2E, ARequestThatClearsTheQueueGetsNoneOfTheRestOfTheAnswerBefore) {
  const struct {
    const char* name;
    int parts, copies;
    GatewayAnswerMode mode;
  } cases[] = {
      {"three parts", 3, 1, GatewayAnswerMode::kNormal},
      {"two copies", 1, 2, GatewayAnswerMode::kNormal},
      {"two wildcard parts", 2, 1, GatewayAnswerMode::kWildcard},
  };
  ASSERT_EQ(Open(1257), ZRI_OK);
  // Field 7 of the request, echoed in the answer, tells whose it is.
  gateway_->SetDefaultAnswer("{3}|Y|{7}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->SetAnswerParts(c.parts);
    gateway_->SetAnswerCopies(c.copies);
    gateway_->SetAnswerMode(c.mode);
    int wrong = 0;
    std::string example;
    for (int i = 0; i < 50; ++i) {
      const std::string tag = "call" + std::to_string(i);
      ASSERT_EQ(Request(("R|1|1|2001||X|CUST001|" + tag).c_str()), ZRI_OK) << i;
      if (FieldOf(reply_, 5) != tag) {
        if (wrong++ == 0) example = tag + " got " + reply_;
      }
    }
    EXPECT_EQ(wrong, 0) << "first: " << example;
  }
}

// The end of the link while a request waits for its answer ends the call
// with -5 at once; then the link is logged in again, as after the same
// event without a request waiting.
TEST_F(WaiterE2E, AnEndOfTheLinkWhileARequestWaitsEndsItAndReloginFollows) {
  using Fault = bool (*)(CGatewayEmulator&);
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"dropped", [](CGatewayEmulator& g) { return g.DropLink(); }},
      {"dropped mid-frame", [](CGatewayEmulator& g) { return g.DropMidFrame(); }},
      {"garbage", [](CGatewayEmulator& g) { return g.SendGarbage(); }},
      {"overlong frame", [](CGatewayEmulator& g) { return g.SendOverlong(); }},
      {"bad header CRC", [](CGatewayEmulator& g) { return g.SendBadCrc(false); }},
      {"bad body CRC", [](CGatewayEmulator& g) { return g.SendBadCrc(true); }},
      {"not an answer nor a push", [](CGatewayEmulator& g) { return g.Push("Z|1|1|neither"); }},
  };
  ASSERT_EQ(Open(1257), ZRI_OK);
  int requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->SetAnswerMode(GatewayAnswerMode::kNever);
    const int logins = gateway_->LoginCount();
    const size_t statusesBefore = TheRecorder().Statuses().size();
    {
      PendingRequest pending("R|41|1|2001||X|CUST001", 20000);
      // The caller counts itself as the socket's reader before it sends.
      ASSERT_TRUE(gateway_->WaitForRequests(++requests, 5000));
      const auto start = Clock::now();
      ASSERT_TRUE(c.fault(*gateway_));
      EXPECT_EQ(pending.Result(10000), ZRI_ERR_RECEIVE);
      EXPECT_LT(MsSince(start), kPromptMs);
    }
    gateway_->SetAnswerMode(GatewayAnswerMode::kNormal);
    // The status callback runs after the status is set: wait for the call.
    const auto loggedInAgain = [&] {
      const auto statuses = TheRecorder().Statuses();
      return gateway_->LoginCount() > logins && ZRI_GetStatus(0) == 5 && statuses.size() > statusesBefore &&
             statuses.back() == std::array<int, 2>{6, 5};
    };
    EXPECT_TRUE(WaitUntil(loggedInAgain, 15000));
    const auto statuses = TheRecorder().Statuses();
    ASSERT_GT(statuses.size(), statusesBefore);
    EXPECT_EQ(statuses[statusesBefore], (std::array<int, 2>{5, 6}));
    EXPECT_EQ(statuses.back(), (std::array<int, 2>{6, 5}));
    ASSERT_EQ(Request("R|42|1|2001||X|CUST001"), ZRI_OK);
    ++requests;
    EXPECT_EQ(std::string(reply_), "A|42|1|2001|Y|OK");
  }
  EXPECT_TRUE(TheRecorder().HasTrace("close socket"));
}

// The gateway's end of service while a request waits, alone or in the
// answer's write: ahead of the answer it ends the call with -5 (what comes
// behind it is not served), behind it the call gets its answer; either way
// the link is parked (status 2) with no re-login, and the end-of-service
// record is fetchable. Which thread reads the write is not up to the test:
// the case ahead of the answer runs several rounds.
TEST_F(WaiterE2E, EndOfServiceWhileARequestWaitsParksTheLink) {
  enum class Where { kAlone, kAheadOfTheAnswer, kBehindTheAnswer };
  const struct {
    const char* name;
    Where where;
    int expected;
    int rounds;
  } cases[] = {
      {"alone", Where::kAlone, ZRI_ERR_RECEIVE, 1},
      {"ahead of the answer", Where::kAheadOfTheAnswer, ZRI_ERR_RECEIVE, 10},
      {"behind the answer", Where::kBehindTheAnswer, ZRI_OK, 1},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      ASSERT_EQ(Open(1257), ZRI_OK);
      const int connections = gateway_->ConnectionCount();
      const int requests = gateway_->RequestCount();
      switch (c.where) {
        case Where::kAlone: gateway_->SetAnswerMode(GatewayAnswerMode::kNever); break;
        case Where::kAheadOfTheAnswer: gateway_->SetPushesAroundAnswers(1, 0, 15007); break;
        case Where::kBehindTheAnswer: gateway_->SetPushesAroundAnswers(0, 1, 15007); break;
      }
      {
        PendingRequest pending("R|51|1|2001||X|CUST001", 20000);
        ASSERT_TRUE(gateway_->WaitForRequests(requests + 1, 5000));
        const auto start = Clock::now();
        if (c.where == Where::kAlone) {
          ASSERT_TRUE(gateway_->PushEndOfService());
        }
        EXPECT_EQ(pending.Result(10000), c.expected) << pending.Reply();
        EXPECT_LT(MsSince(start), kPromptMs);
        if (c.expected == ZRI_OK) {
          EXPECT_EQ(pending.Reply(), "A|51|1|2001|Y|OK");
        }
      }
      gateway_->SetAnswerMode(GatewayAnswerMode::kNormal);
      gateway_->SetPushesAroundAnswers(0, 0);
      ASSERT_TRUE(WaitUntil([] { return ZRI_GetStatus(0) == 2; }, 5000));
      EXPECT_EQ(ZRI_GetPushCount(), 1);
      const std::optional<std::string> record = FetchPush(1000);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(FieldOf(*record, 3), kRaisedEndOfService) << *record;
      EXPECT_EQ(ZRI_GetPushCount(), 0);
      if (round + 1 == c.rounds) {
        EXPECT_FALSE(gateway_->WaitForConnection(connections + 1, 1500)) << "no re-login after the end of service";
      }
      EXPECT_EQ(ZRI_GetStatus(0), 2);
    }
  }
}

// Gateway heartbeats that come while a caller waits for a delayed answer
// are answered as they come, not when the answer has come. (The receive
// thread may still read the first of them: it leaves the socket to the
// caller once its current wait ends, within a second.)
TEST_F(WaiterE2E, GatewayHeartbeatsDuringAWaitAreAnswered) {
  constexpr int kEveryMs = 100;
  constexpr size_t kHeartbeats = 20;  // two seconds of them
  for (const int protocol : {1257, 1001}) {
    SCOPED_TRACE(protocol);
    ASSERT_EQ(Open(protocol), ZRI_OK);
    gateway_->SetAnswerDelay(4000);
    const int requests = gateway_->RequestCount();
    {
      PendingRequest pending("R|61|1|2001||X|CUST001", 10000);
      ASSERT_TRUE(gateway_->WaitForRequests(requests + 1, 5000));
      const size_t replies = gateway_->HeartbeatReplies().size();
      gateway_->SetHeartbeatEvery(kEveryMs);
      EXPECT_TRUE(gateway_->WaitForHeartbeatReplies(replies + kHeartbeats, 3500))
          << gateway_->HeartbeatReplies().size() - replies << " answered";
      EXPECT_FALSE(pending.Done()) << "the replies came only with the answer";
      gateway_->SetHeartbeatEvery(0);
      EXPECT_EQ(pending.Result(10000), ZRI_OK);
      EXPECT_EQ(pending.Reply(), "A|61|1|2001|Y|OK");
    }
    gateway_->SetAnswerDelay(0);
    EXPECT_TRUE(gateway_->Violations().empty());
    ASSERT_EQ(ZRI_Close(0), ZRI_OK);
  }
}

class WaiterKeepAliveE2E : public e2e::CoreFixture {
 protected:
  // A heartbeat after one silent second, one second for its answer, the
  // link ended after more than one missed.
  void SetUp() override {
    InterfaceConfig config = e2e::HostConfig();
    config.nKeepAliveIdle = 1;
    config.nKeepAliveWait = 1;
    config.nKeepAliveMisses = 1;
    config.nTimeout = 20000;
    StartAll(config);
  }
  int ClientHeartbeats() {
    int n = 0;
    for (const auto& p : gateway_->Packets())
      if (p.nType == 2) ++n;
    return n;
  }
};

// Answers that each take longer than the keep-alive's idle and wait times
// together: the library sends its heartbeats meanwhile, counts the replies
// the waiting caller reads, and keeps the link.
TEST_F(WaiterKeepAliveE2E, AnswersSlowerThanTheKeepAliveKeepTheLink) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  constexpr int kDelayMs = 4500;
  gateway_->SetAnswerDelay(kDelayMs);
  for (int i = 0; i < 3; ++i) {
    const int heartbeats = ClientHeartbeats();
    const auto start = Clock::now();
    ASSERT_EQ(Request("R|71|1|2001||X|CUST001", 1, 20000), ZRI_OK) << i;
    EXPECT_GE(MsSince(start), kDelayMs - 100);
    EXPECT_GT(ClientHeartbeats(), heartbeats) << "no heartbeat during a wait of " << MsSince(start) << " ms";
  }
  EXPECT_EQ(gateway_->LoginCount(), 1);
  EXPECT_EQ(ZRI_GetStatus(0), 5);
  for (const auto& s : TheRecorder().Statuses()) EXPECT_NE(s[1], 6) << "the link was declared dead";
  EXPECT_EQ(gateway_->HeartbeatsAnswered(), ClientHeartbeats());
}

// A gateway that falls silent while a request waits: the keep-alive ends
// the link and with it the call, and the link is logged in again.
TEST_F(WaiterKeepAliveE2E, ASilentGatewayEndsTheLinkAndTheWait) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->SetSilent(true);
  const auto start = Clock::now();
  EXPECT_EQ(Request("R|72|1|2001||X|CUST001", 1, 20000), ZRI_ERR_RECEIVE);
  EXPECT_LT(MsSince(start), 15000);
  gateway_->SetSilent(false);
  ASSERT_TRUE(WaitUntil([&] { return gateway_->LoginCount() >= 2 && ZRI_GetStatus(0) == 5; }, 15000));
  ASSERT_EQ(Request("R|73|1|2001||X|CUST001"), ZRI_OK);
}

// A close or stop from another thread while a request waits for an answer
// that never comes: the call ends at once with -5, and the library opens
// and serves requests again, also when the close is followed by an open at
// once.
TEST_F(WaiterE2E, ACloseOrStopWhileARequestWaitsEndsItAndOpenWorksAgain) {
  enum class Action { kClose, kCloseAndOpen, kStop };
  const struct {
    const char* name;
    Action action;
    int statusAfter;
  } cases[] = {
      {"close", Action::kClose, 2},
      {"close, open at once", Action::kCloseAndOpen, 5},
      {"stop", Action::kStop, 1},
  };
  int requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Open(1257), ZRI_OK);
    gateway_->SetAnswerMode(GatewayAnswerMode::kNever);
    {
      PendingRequest pending("R|81|1|2001||X|CUST001", 20000);
      ASSERT_TRUE(gateway_->WaitForRequests(++requests, 5000));
      const auto start = Clock::now();
      switch (c.action) {
        case Action::kClose: EXPECT_EQ(ZRI_Close(0), ZRI_OK); break;
        case Action::kCloseAndOpen:
          EXPECT_EQ(ZRI_Close(0), ZRI_OK);
          gateway_->SetAnswerMode(GatewayAnswerMode::kNormal);
          EXPECT_EQ(Open(1257), ZRI_OK);
          break;
        case Action::kStop: EXPECT_EQ(ZRI_Stop(), ZRI_OK); break;
      }
      EXPECT_LT(MsSince(start), kPromptMs);
      EXPECT_EQ(pending.Result(10000), ZRI_ERR_RECEIVE);
      EXPECT_LT(pending.ElapsedMs(), 10000);
      EXPECT_LT(MsSince(start), kPromptMs);
      EXPECT_EQ(ZRI_GetStatus(0), c.statusAfter);
    }
    gateway_->SetAnswerMode(GatewayAnswerMode::kNormal);
    if (c.action == Action::kStop) {
      ASSERT_EQ(ZRI_Start(), ZRI_OK);
    }
    if (c.action != Action::kCloseAndOpen) {
      ASSERT_EQ(Open(1257), ZRI_OK);
    }
    ASSERT_EQ(Request("R|82|1|2001||X|CUST001"), ZRI_OK);
    ++requests;
    EXPECT_EQ(std::string(reply_), "A|82|1|2001|Y|OK");
    ASSERT_EQ(ZRI_Close(0), ZRI_OK);
  }
}

class WaiterStreamE2E : public e2e::CoreFixture {
 protected:
  // A push queue that holds the whole stream: a packet lost here is lost by
  // the receive path, not dropped for room.
  void SetUp() override {
    InterfaceConfig config = e2e::HostConfig();
    config.nPushQueueSize = 20000;
    StartAll(config);
  }
};

// Several callers at once while pushes stream in at a rate and, besides,
// share the writes of the answers; a fetcher takes them meanwhile. Every
// caller gets its own answers, and the fetcher every pushed packet, once
// and in order.
TEST_F(WaiterStreamE2E, CallersUnderAPushStreamGetTheirOwnAnswersAndLoseNoPush) {
  constexpr int kStream = 6000;
  constexpr int kThreads = 4;
  constexpr int kCalls = 100;
  constexpr int kAround = 2;  // one ahead of, one behind each answer
  constexpr int kExpected = kStream + kThreads * kCalls * kAround;
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->SetAnswerDelayRange(0, 2, 20261226);
  gateway_->SetPushesAroundAnswers(1, 1, kPushFunction);

  std::vector<uint64_t> serials;
  std::atomic<bool> fetcherDone{false};
  std::thread fetcher([&] {
    while (serials.size() < static_cast<size_t>(kExpected)) {
      const std::optional<std::string> push = FetchPush(5000);
      if (!push) break;
      serials.push_back(std::stoull(FieldOf(*push, 4)));
    }
    fetcherDone = true;
  });
  gateway_->StartPushRate(5000, kStream, kPushFunction);

  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::atomic<int> lastFailure{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([t, &wrong, &failed, &lastFailure] {
      char reply[8192];
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const std::string request = "R|" + id + "|" + std::to_string(t) + "|2001||X|CUST001";
        const int r = ZRI_SendAndWait(0, 1, request.c_str(), reply, nullptr, 5000);
        if (r != ZRI_OK) {
          ++failed;
          lastFailure = r;
        } else if (FieldOf(reply, 1) != id || FieldOf(reply, 2) != std::to_string(t)) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  fetcher.join();
  gateway_->StopPushRate();

  EXPECT_EQ(failed.load(), 0) << "last failure " << lastFailure.load();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(fetcherDone.load());
  EXPECT_EQ(gateway_->PushedCount(), static_cast<uint64_t>(kExpected));
  ASSERT_EQ(serials.size(), static_cast<size_t>(kExpected)) << "pushes lost";
  for (size_t i = 0; i < serials.size(); ++i) {
    ASSERT_EQ(serials[i], i + 1) << "push " << i << " out of order or lost";
  }
  EXPECT_EQ(ZRI_GetDroppedPushCount(), 0);
  EXPECT_EQ(ZRI_GetStatus(0), 5);
}

}  // namespace
