/*
 * Tests waits on events and semaphores, alone and contended by several threads. Each TEST_P body
 * runs once per spin value of the suite at the end, and the fixture sets that spin before the body
 * and clears it after. Cases on one thread mostly use a time-out of 0 to see which object a wait
 * picks and what taking it changes. The threaded cases check that signals are neither lost nor
 * taken twice, several of them through ExpectWinners and PingPong.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/Wait.h"
#include "port/Clock.h"
#include "port/Sync.h"

namespace {

using port::Event;
using port::Semaphore;
using port::WaitAny;

// Every wait test runs without and with spinning before the sleep, which
// takes the objects through their fast path.
class Waits : public ::testing::TestWithParam<uint32_t> {
 protected:
  // The spin is set outside the fixture object and outlives the test, so TearDown has to put it
  // back to 0 or later tests would inherit it.
  void SetUp() override { port::SetWaitSpinMicros(GetParam()); }
  void TearDown() override { port::SetWaitSpinMicros(0); }
};

TEST_P(Waits, WaitAny_FirstInListWinsWhenBothAreReady) {
  // The first argument makes the event manual-reset, the second sets it from the start. Neither
  // wait below clears such an event, so the same pair can be asked again in the other order.
  Event a(true, true);
  Event b(true, true);
  EXPECT_EQ(WaitAny(0, &a, &b), port::kWaitFirst);
  EXPECT_EQ(WaitAny(0, &b, &a), port::kWaitFirst);
  // A null entry is skipped but keeps its place: b is still reported as the second.
  EXPECT_EQ(WaitAny(0, nullptr, &b), port::kWaitSecond);
  EXPECT_EQ(WaitAny(0, &a, nullptr), port::kWaitFirst);

  // Count 1 of at most 1. The first wait takes it down to 0, so the second wait falls through to
  // the auto-reset event and clears that.
  Semaphore s(1, 1);
  Event e(false, true);
  EXPECT_EQ(WaitAny(0, &s, &e), port::kWaitFirst);
  // The semaphore was taken, the event was not.
  EXPECT_EQ(s.Count(), 0);
  EXPECT_TRUE(e.IsSet());
  EXPECT_EQ(WaitAny(0, &s, &e), port::kWaitSecond);
  EXPECT_FALSE(e.IsSet());
}

TEST_P(Waits, WaitAny_TimesOutWhenNothingIsSignalled) {
  Event a(false, false);
  Semaphore s(0, 4);
  EXPECT_EQ(WaitAny(0, &a, &s), port::kWaitTimeout);
  const Stopwatch watch;
  EXPECT_EQ(WaitAny(60, &a, &s), port::kWaitTimeout);
  // A wait of 60 ms is checked against 55, which leaves room for rounding between the two clocks.
  EXPECT_GE(watch.ElapsedMs(), 55u);
}

TEST_P(Waits, WaitAny_WithNothingToWaitForSleepsTheTimeOut) {
  const Stopwatch watch;
  EXPECT_EQ(WaitAny(50, nullptr, nullptr), port::kWaitTimeout);
  EXPECT_GE(watch.ElapsedMs(), 45u);
}

TEST_P(Waits, WaitAny_InfiniteWaitEndsWhenAnotherThreadSignals) {
  Event e(false, false);
  // Set may run before or after the wait begins. Both orders must end it, because an auto-reset
  // event stays set until a wait takes it.
  std::thread setter([&] { e.Set(); });
  EXPECT_EQ(WaitAny(port::kInfinite, nullptr, &e), port::kWaitSecond);
  setter.join();
}

TEST_P(Waits, Event_ResetModes) {
  Event manual(true, true);
  EXPECT_EQ(WaitAny(0, &manual, nullptr), port::kWaitFirst);
  EXPECT_TRUE(manual.IsSet()) << "a manual-reset event stays set for every waiter";
  EXPECT_EQ(WaitAny(0, &manual, nullptr), port::kWaitFirst);
  manual.Reset();
  EXPECT_EQ(WaitAny(0, &manual, nullptr), port::kWaitTimeout);

  Event automatic(false, false);
  automatic.Set();
  automatic.Set();  // setting twice still releases one waiter
  EXPECT_EQ(WaitAny(0, &automatic, nullptr), port::kWaitFirst);
  EXPECT_EQ(WaitAny(0, &automatic, nullptr), port::kWaitTimeout);
}

// Several threads wait for one object that is signalled for fewer of them
// than wait: exactly as many as were released return with it.
void ExpectWinners(port::Waitable& object, int waiters, int expectedWinners, const std::function<void()>& signal) {
  std::atomic<int> winners{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&] {
      // Counted just before the wait, so the signal may come while a thread is not yet waiting;
      // the object keeps its state, and the number of winners stays the same.
      ++ready;
      // A thread that gets nothing leaves after 400 ms, which is what lets the joins below return.
      if (WaitAny(400, &object, nullptr) == port::kWaitFirst) ++winners;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return ready.load() == waiters; }));
  signal();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(winners.load(), expectedWinners);
}

TEST_P(Waits, WaitAny_AutoResetEventReleasesOneWaiterOnly) {
  Event e(false, false);
  ExpectWinners(e, 3, 1, [&] { e.Set(); });
  EXPECT_FALSE(e.IsSet());
}

TEST_P(Waits, WaitAny_ManualResetEventReleasesEveryWaiter) {
  Event e(true, false);
  ExpectWinners(e, 3, 3, [&] { e.Set(); });
}

TEST_P(Waits, WaitAny_SemaphoreReleasesAsManyWaitersAsItsCount) {
  Semaphore s(0, 8);
  // Two of the four waiters take a unit each, the other two time out, and the count ends at 0.
  ExpectWinners(s, 4, 2, [&] { s.Release(2); });
  EXPECT_EQ(s.Count(), 0);
}

TEST_P(Waits, Semaphore_CountStaysWithinItsMaximum) {
  Semaphore s(2, 3);
  EXPECT_EQ(s.Count(), 2);
  // The count goes from 2 to 3, the maximum. The next release is refused and leaves it at 3, and
  // so does a release of 0 units.
  EXPECT_TRUE(s.Release());
  EXPECT_FALSE(s.Release()) << "past the maximum";
  EXPECT_FALSE(s.Release(0));
  EXPECT_EQ(s.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(WaitAny(0, &s, nullptr), port::kWaitFirst) << i;
  }
  EXPECT_EQ(WaitAny(0, &s, nullptr), port::kWaitTimeout);
  // Four units do not fit under a maximum of 3, so none is added: the release of 3 that follows
  // still succeeds.
  EXPECT_FALSE(s.Release(4));
  EXPECT_TRUE(s.Release(3));
  EXPECT_EQ(s.Count(), 3);
}

TEST_P(Waits, WaitAnyOf_ReportsThePositionAndSkipsMissingEntries) {
  Semaphore s(0, 1);
  Event e1(true, false);
  Event e2(true, true);
  port::Waitable* const list[3] = {&s, &e1, &e2};
  // The manual-reset events stay set, so each step makes an earlier entry ready and the answer
  // moves from 2 to 1 to 0.
  EXPECT_EQ(port::WaitAnyOf(0, list, 3), 2);
  e1.Set();
  EXPECT_EQ(port::WaitAnyOf(0, list, 3), 1);
  s.Release();
  EXPECT_EQ(port::WaitAnyOf(0, list, 3), 0);
  port::Waitable* const gaps[3] = {nullptr, nullptr, &e2};
  EXPECT_EQ(port::WaitAnyOf(0, gaps, 3), 2);
  // The list holds three entries, so the call has to turn the count down before it reads that far.
  EXPECT_EQ(port::WaitAnyOf(0, list, port::kWaitListMax + 1), port::kWaitFailed);
}

// Two threads hand a turn back and forth through two objects; a lost wake-up
// shows as a wait that runs into its time-out.
template <typename Object, typename Signal>
void PingPong(Object& ping, Object& pong, Signal signal) {
  constexpr int kRounds = 20000;
  std::atomic<int> timeouts{0};
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      // When one side gives up, the other one's wait runs out after 2000 ms as well, so the join
      // below still returns.
      if (WaitAny(2000, &ping, nullptr) != port::kWaitFirst) {
        ++timeouts;
        break;
      }
      signal(pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    signal(ping);
    if (WaitAny(2000, nullptr, &pong) != port::kWaitSecond) {
      ++timeouts;
      break;
    }
  }
  partner.join();
  EXPECT_EQ(timeouts.load(), 0);
}

TEST_P(Waits, Semaphore_HandOverLosesNoWakeUp) {
  Semaphore ping(0, 1);
  Semaphore pong(0, 1);
  // With a maximum of 1, a release succeeds only if the previous unit has been taken, so this also
  // checks the strict alternation.
  PingPong(ping, pong, [](Semaphore& s) { EXPECT_TRUE(s.Release()); });
}

TEST_P(Waits, Event_HandOverLosesNoWakeUp) {
  Event ping(false, false);
  Event pong(false, false);
  PingPong(ping, pong, [](Event& e) { e.Set(); });
}

// Several takers and releasers on one semaphore: every unit released is
// taken exactly once.
TEST_P(Waits, Semaphore_UnitsAreTakenExactlyOnce) {
  constexpr int kReleasers = 3;
  constexpr int kPerReleaser = 5000;
  constexpr int kTakers = 4;
  Semaphore s(0, 16);
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kTakers; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        // The short time-out brings each taker back to look at done, even when no more units come.
        if (WaitAny(20, &s, nullptr) == port::kWaitFirst) ++taken;
      }
    });
  }
  std::atomic<int> released{0};
  for (int r = 0; r < kReleasers; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerReleaser;) {
        if (s.Release()) {
          ++released;
          // Only a successful release counts, so each releaser delivers its 5000 units, 15000 in
          // all.
          ++i;
        } else {
          std::this_thread::yield();  // at its maximum: let the takers catch up
        }
      }
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return taken.load() == kReleasers * kPerReleaser; }, 30000));
  // Set only after the wait above, so that the takers go on until the last unit. EXPECT, unlike
  // ASSERT, continues after a failure, and the threads are still told to end.
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(released.load(), kReleasers * kPerReleaser);
  EXPECT_EQ(taken.load(), kReleasers * kPerReleaser);
  EXPECT_EQ(s.Count(), 0);
}

// A wait of one millisecond lasts at least one, also when the spin before
// the sleep took half of it and a millisecond of the clock ended meanwhile.
TEST(WaitAnyOf, AShortTimeOutIsNeverCutShort) {
  port::SetWaitSpinMicros(500);
  Event e(false, false);
  uint64_t shortest = UINT64_MAX;
  for (int i = 0; i < 20; ++i) {
    const uint64_t start = port::GetRealTickMicros();
    EXPECT_EQ(WaitAny(1, &e, nullptr), port::kWaitTimeout);
    // The shortest of 20 waits is kept, since a single early return is enough to fail the test.
    shortest = std::min(shortest, port::GetRealTickMicros() - start);
  }
  port::SetWaitSpinMicros(0);
  EXPECT_GE(shortest, 1000u);
}

// The parameter becomes the end of the test name: NoSpin for 0, Spin200us for 200.
INSTANTIATE_TEST_SUITE_P(Spin, Waits, ::testing::Values(0u, 200u), [](const ::testing::TestParamInfo<uint32_t>& info) {
  return info.param == 0 ? std::string("NoSpin") : "Spin" + std::to_string(info.param) + "us";
});

}  // namespace
