// The interface core as a demanding host uses it and against gateways that
// misbehave: several threads sending requests at once, answers nobody takes,
// answers that trickle in, gateways that stay silent. Every caller must get
// its own answer or an error code, and every call must end within its bound.
#include <atomic>
#include <chrono>
#include <cstring>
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

constexpr int kTimeoutMs = 1500;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class HostileE2E : public e2e::CoreFixture {
 protected:
  void SetUp() override {
    InterfaceConfig config = e2e::HostConfig();
    config.nTimeout = kTimeoutMs;
    StartAll(config);
  }
};

// Field n of a packet text as the field list reads it.
std::string FieldOf(const char* text, int n) {
  CSList list;
  list.Split(text, '|');
  return list.GetBuff(n);
}

struct CallerTally {
  std::atomic<int> ok{0};
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::atomic<int> lastFailure{0};
};

// Runs `threads` host threads, each sending `calls` requests whose field 1
// names the thread and the call; with function, field 3 holds a function
// number (the answer queue is cleared first), without one it is empty.
void RunConcurrentCallers(int threads, int calls, bool withFunction, CallerTally* tally) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, calls, withFunction, tally] {
      char reply[8192];
      for (int i = 0; i < calls; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const std::string request = "R|" + id + "|" + std::to_string(t) + "|" + (withFunction ? "2001" : "") + "||X|CUST001";
        const int r = ZRI_SendAndWait(0, withFunction ? 1 : 0, request.c_str(), reply, nullptr, -2);
        if (r != ZRI_OK) {
          ++tally->failed;
          tally->lastFailure = r;
        } else if (FieldOf(reply, 1) != id || FieldOf(reply, 2) != std::to_string(t)) {
          ++tally->wrong;
        } else {
          ++tally->ok;
        }
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
}

TEST_F(HostileE2E, ConcurrentCallersEachGetTheirOwnAnswer) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  // Answers come after a random 0-2 ms, so that calls overlap in every way.
  gateway_->SetAnswerDelayRange(0, 2, 20261226);
  for (const bool withFunction : {true, false}) {
    SCOPED_TRACE(withFunction ? "with function numbers" : "without function numbers");
    CallerTally tally;
    RunConcurrentCallers(4, 150, withFunction, &tally);
    EXPECT_EQ(tally.wrong.load(), 0);
    EXPECT_EQ(tally.failed.load(), 0) << "last failure " << tally.lastFailure.load();
    EXPECT_EQ(tally.ok.load(), 600);
  }
  EXPECT_FALSE(TheRecorder().HasTrace("丢弃一个序号不对的应答包"));
}

TEST_F(HostileE2E, CallersWithIdenticalMatchFieldsNeverCross) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->SetAnswerDelayRange(0, 2, 7);
  // Fields 1 and 2 alike for every caller: only field 7, echoed in the
  // answer, tells whose it is.
  gateway_->SetDefaultAnswer("{3}|Y|{7}");
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([t, &wrong, &failed] {
      char reply[8192];
      for (int i = 0; i < 50; ++i) {
        const std::string mine = "caller" + std::to_string(t) + "-" + std::to_string(i);
        const std::string request = "R|1|1|2001||X|CUST001|" + mine;
        if (ZRI_SendAndWait(0, 1, request.c_str(), reply, nullptr, -2) != ZRI_OK) {
          ++failed;
        } else if (FieldOf(reply, 5) != mine) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(HostileE2E, AWaitForTheTurnEndsWithTheLinkTheEventOrTheTimeOut) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->SetAnswerMode(GatewayAnswerMode::kNever);
  // One caller holds the turn, waiting for an answer that never comes.
  std::atomic<int> holder{1};
  std::thread first([&] {
    char reply[8192];
    holder = ZRI_SendAndWait(0, 1, "R|1|1|2001||X|CUST001", reply, nullptr, 10000);
  });
  ASSERT_TRUE(gateway_->WaitForRequests(1, 2000));
  char reply[8192];

  // The second caller's time-out counts from its call, its wait for the turn included.
  auto start = Clock::now();
  EXPECT_EQ(ZRI_SendAndWait(0, 1, "R|2|2|2001||X|CUST001", reply, nullptr, 300), ZRI_ERR_TIMEOUT);
  EXPECT_GE(MsSince(start), 290);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(gateway_->RequestCount(), 1);  // it never sent

  // Its event ends the wait at once.
  ZRI_EVENT event = ZRI_CreateEvent();
  std::atomic<int> waiting{1};
  std::thread second([&] {
    char buffer[8192];
    waiting = ZRI_SendAndWait(0, 1, "R|3|3|2001||X|CUST001", buffer, event, 10000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start = Clock::now();
  ZRI_SetEvent(event);
  second.join();
  EXPECT_EQ(waiting.load(), ZRI_ERR_EVENT1);
  EXPECT_LT(MsSince(start), 1000);

  // A lost link ends the holder's and a waiter's call with -5.
  std::thread third([&] {
    char buffer[8192];
    waiting = ZRI_SendAndWait(0, 1, "R|4|4|2001||X|CUST001", buffer, nullptr, 10000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start = Clock::now();
  ASSERT_TRUE(gateway_->DropLink());
  first.join();
  third.join();
  EXPECT_EQ(holder.load(), ZRI_ERR_RECEIVE);
  EXPECT_EQ(waiting.load(), ZRI_ERR_RECEIVE);
  EXPECT_LT(MsSince(start), 1000);
  ZRI_DestroyEvent(event);
  EXPECT_EQ(gateway_->RequestCount(), 1);
}

// A gateway that sends each answer of a step a byte every 100 ms: every
// read would be in time, the step as a whole is not. Each open ends within
// its time-out (one address, tried once) with the step's code.
TEST_F(HostileE2E, AnOpenWhoseAnswersTrickleEndsWithinItsTimeOut) {
  const struct {
    GatewayTricklePart part;
    int expected;
  } cases[] = {{GatewayTricklePart::kHandshakeAnswer, ZRI_ERR_HANDSHAKE}, {GatewayTricklePart::kLoginAnswer, ZRI_ERR_LOGIN}};
  for (const auto& c : cases) {
    gateway_->SetTrickle(GatewayTricklePart::kHandshakeAnswer, 0, 0);
    gateway_->SetTrickle(GatewayTricklePart::kLoginAnswer, 0, 0);
    gateway_->SetTrickle(c.part, 1, 100);
    const int before = gateway_->ConnectionCount();
    const auto start = Clock::now();
    EXPECT_EQ(Open(1257), c.expected);
    EXPECT_GE(MsSince(start), kTimeoutMs - 10);
    EXPECT_LT(MsSince(start), kTimeoutMs + 1000);
    EXPECT_EQ(gateway_->ConnectionCount() - before, 1);
    EXPECT_EQ(ZRI_GetStatus(0), 2);
  }
}

TEST_F(HostileE2E, AGatewayThatAcceptsAndStaysSilentCostsOneTimeOut) {
  gateway_->SetConnectPolicy(GatewayConnectPolicy::kIgnore);
  const auto start = Clock::now();
  EXPECT_EQ(Open(1257), ZRI_ERR_HANDSHAKE);
  EXPECT_LT(MsSince(start), kTimeoutMs + 1000);
  EXPECT_EQ(gateway_->ConnectionCount(), 1);  // three entries, one address
}

// Close and stop during a re-login whose handshake answer trickles: they
// cut it short at once instead of waiting for the gateway.
TEST_F(HostileE2E, CloseAndStopDuringATricklingReloginReturnAtOnce) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "close");
    gateway_->SetTrickle(GatewayTricklePart::kHandshakeAnswer, 0, 0);
    ASSERT_EQ(Open(1257), ZRI_OK);
    const int before = gateway_->ConnectionCount();
    gateway_->SetTrickle(GatewayTricklePart::kHandshakeAnswer, 1, 1000);
    ASSERT_TRUE(gateway_->DropLink());
    // The re-login has connected and waits for the trickling answer.
    ASSERT_TRUE(gateway_->WaitForConnection(before + 1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    EXPECT_EQ(stop ? ZRI_Stop() : ZRI_Close(0), ZRI_OK);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(ZRI_GetStatus(0), stop ? 1 : 2);
  }
}

// A request answered by 100 parts, more than the 64 places of the answer
// queue: the receive thread waits for room while the host takes them.
TEST_F(HostileE2E, AHostThatKeepsTakingThePartsOfALongAnswerLosesNone) {
  ASSERT_EQ(Open(1257), ZRI_OK);
  gateway_->SetAnswerParts(100);
  ASSERT_EQ(Request("R|77|1|2001||X|CUST001"), ZRI_OK);
  EXPECT_EQ(std::string(reply_), "A|77|1|2001|Y|OK|1/100");
  for (int part = 2; part <= 100; ++part) {
    // Without a function number: the waiting parts of the answer before.
    ASSERT_EQ(Request("R|78|1|||X|CUST001", 0), ZRI_OK) << part;
    ASSERT_EQ(std::string(reply_), "A|77|1|2001|Y|OK|" + std::to_string(part) + "/100");
  }
  // (A request that finds the queue empty before the next part is read
  // goes out, as such requests do; its answers come behind.)
  EXPECT_FALSE(TheRecorder().HasTrace("deleted"));
}

// Answers that nobody takes, more than the answer queue holds: after one
// wait of the time-out the link is served as ever.
TEST_F(HostileE2E, AnswersNobodyTakesNeitherStopPushesNorHeartbeatsNorARelogin) {
  size_t round = 0;
  for (const bool unasked : {false, true}) {
    SCOPED_TRACE(unasked ? "70 answers nobody asked for" : "the rest of a 100-part answer");
    ++round;
    ASSERT_EQ(Open(1257), ZRI_OK);
    if (unasked) {
      for (int i = 0; i < 70; ++i) ASSERT_TRUE(gateway_->Push("A|9|" + std::to_string(i) + "|Y|unasked"));
    } else {
      gateway_->SetAnswerParts(100);
      ASSERT_EQ(Request("R|5|1|2001||X|CUST001"), ZRI_OK);
      gateway_->SetAnswerParts(1);
    }
    // The host only fetches pushed packets now.
    const uint64_t first = gateway_->PushNumbered(10);
    ASSERT_NE(first, 0u);
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) {
      int index = 0;
      int length = 0;
      char push[8192];
      ASSERT_EQ(ZRI_ReceivePush(&index, push, &length, nullptr, 3 * kTimeoutMs), ZRI_OK) << i;
      EXPECT_EQ(FieldOf(push, 4), std::to_string(first + static_cast<uint64_t>(i)));
    }
    EXPECT_LT(MsSince(start), kTimeoutMs + 1500);
    EXPECT_EQ(TheRecorder().CountTrace("The answer queue is full and nobody took an answer in time"), round);
    // Heartbeats are answered, a lost link is seen and logged in again.
    ASSERT_TRUE(gateway_->SendHeartbeat());
    EXPECT_TRUE(gateway_->WaitForHeartbeatReplies(unasked ? 2 : 1, 3000));
    const int logins = gateway_->LoginCount();
    ASSERT_TRUE(gateway_->DropLink());
    EXPECT_TRUE(gateway_->WaitForLogin(logins + 1, 5000));
    EXPECT_TRUE(WaitUntil([] { return ZRI_GetStatus(0) == 5; }, 5000));
    // A request clears the queue and gets its own answer.
    ASSERT_EQ(Request("R|6|1|2001||X|CUST001"), ZRI_OK);
    EXPECT_EQ(std::string(reply_), "A|6|1|2001|Y|OK");
    ASSERT_EQ(ZRI_Close(0), ZRI_OK);
  }
}

// While the receive thread waits for room in the answer queue, a close or
// a link the gateway ends does not wait for the time-out.
TEST_F(HostileE2E, ACloseOrALostLinkEndsTheWaitForAnswerRoomAtOnce) {
  InterfaceConfig config = e2e::HostConfig();
  config.nTimeout = 20000;
  Restart(config);
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "lost link");
    ASSERT_EQ(Open(1257), ZRI_OK);
    gateway_->SetAnswerParts(100);
    ASSERT_EQ(Request("R|5|1|2001||X|CUST001"), ZRI_OK);
    gateway_->SetAnswerParts(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the thread waits for room
    const auto start = Clock::now();
    if (close) {
      EXPECT_EQ(ZRI_Close(0), ZRI_OK);
      EXPECT_LT(MsSince(start), 1000);
      continue;
    }
    const int logins = gateway_->LoginCount();
    ASSERT_TRUE(gateway_->DropLink());
    EXPECT_TRUE(gateway_->WaitForLogin(logins + 1, 5000));
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_TRUE(TheRecorder().HasTrace("The answer queue is full and the gateway has closed the link"));
  }
}

}  // namespace
