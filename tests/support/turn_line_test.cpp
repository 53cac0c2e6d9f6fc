// The line of callers for one resource: first come, first served; the caller
// who leaves runs the next caller's first step before that caller returns;
// a wait in line ends on either event or at the deadline and leaves the line
// as it was; a turn handed over as a wait ends still counts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/TurnLine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records on which thread and in which order first steps ran.
class RecordingPlace final : public CTurnLine::CPlace {
 public:
  RecordingPlace(int id, std::vector<int>* order, std::mutex* lock) : m_nId(id), m_pOrder(order), m_pLock(lock) {}
  void OnGranted(bool waited) override {
    std::lock_guard<std::mutex> guard(*m_pLock);
    m_pOrder->push_back(m_nId);
    m_grantedOn = std::this_thread::get_id();
    m_bWaited = waited;
  }
  std::thread::id GrantedOn() const { return m_grantedOn; }
  bool Waited() const { return m_bWaited; }

 private:
  int m_nId;
  std::vector<int>* m_pOrder;
  std::mutex* m_pLock;
  std::thread::id m_grantedOn;
  bool m_bWaited = false;
};

// Waits (bounded) until `count` callers wait in line.
bool WaitForWaiting(CTurnLine& line, int count) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (line.Waiting() < count) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(TurnLine, CallersAreServedInTheOrderTheyCameAndTheLeaverRunsTheNextFirstStep) {
  CTurnLine line;
  std::vector<int> order;
  std::mutex lock;
  RecordingPlace holder(0, &order, &lock);
  ASSERT_EQ(line.Enter(holder, nullptr, nullptr, CDeadline(-1)), 0);
  EXPECT_EQ(holder.GrantedOn(), std::this_thread::get_id());  // a free turn: the caller's own thread
  EXPECT_FALSE(holder.Waited());

  std::vector<std::unique_ptr<RecordingPlace>> places;
  std::vector<std::thread> callers;
  for (int id = 1; id <= 4; ++id) {
    places.push_back(std::make_unique<RecordingPlace>(id, &order, &lock));
    RecordingPlace* place = places.back().get();
    callers.emplace_back([&line, place] {
      if (line.Enter(*place, nullptr, nullptr, CDeadline(10000)) == 0) line.Leave();
    });
    ASSERT_TRUE(WaitForWaiting(line, id));  // each in line before the next comes
  }
  std::vector<std::thread::id> ids;
  for (const std::thread& t : callers) ids.push_back(t.get_id());
  line.Leave();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Caller 1's first step ran on this thread, which left; each later one on
  // the thread of the caller before it.
  EXPECT_EQ(places[0]->GrantedOn(), std::this_thread::get_id());
  for (size_t i = 1; i < places.size(); ++i) EXPECT_EQ(places[i]->GrantedOn(), ids[i - 1]) << i;
  for (const auto& place : places) EXPECT_TRUE(place->Waited());
  EXPECT_EQ(line.Waiting(), 0);
}

TEST(TurnLine, AWaitInLineEndsOnEitherEventOrTheDeadlineAndLeavesTheLineAsItWas) {
  CTurnLine line;
  std::vector<int> order;
  std::mutex lock;
  RecordingPlace holder(0, &order, &lock);
  ASSERT_EQ(line.Enter(holder, nullptr, nullptr, CDeadline(-1)), 0);
  port::Event first(true, false);
  port::Event second(true, false);
  const struct {
    port::Event* signalled;
    int timeoutMs;
    int expected;
  } cases[] = {{&first, 10000, -1000}, {&second, 10000, -1001}, {nullptr, 100, -2}};
  for (const auto& c : cases) {
    first.Reset();
    second.Reset();
    RecordingPlace waiter(9, &order, &lock);
    std::atomic<int> result{1};
    const auto start = Clock::now();
    std::thread t([&] { result = line.Enter(waiter, &first, &second, CDeadline(c.timeoutMs)); });
    ASSERT_TRUE(WaitForWaiting(line, 1));
    if (c.signalled != nullptr) c.signalled->Set();
    t.join();
    EXPECT_EQ(result.load(), c.expected);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(line.Waiting(), 0);
  }
  EXPECT_EQ(order, std::vector<int>{0});  // no first step ran for a caller who gave up
  // The line still works: the next caller gets the turn when the holder leaves.
  RecordingPlace next(1, &order, &lock);
  std::atomic<int> result{1};
  std::thread t([&] {
    result = line.Enter(next, nullptr, nullptr, CDeadline(10000));
    if (result == 0) line.Leave();
  });
  ASSERT_TRUE(WaitForWaiting(line, 1));
  line.Leave();
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

// A first step that lasts: the caller whose wait ends meanwhile still gets
// its turn, once the step has run.
class SlowPlace final : public CTurnLine::CPlace {
 public:
  void OnGranted(bool) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_bRan = true;
  }
  std::atomic<bool> m_bRan{false};
};

TEST(TurnLine, ATurnHandedOverAsTheWaitEndsCountsOnceItsFirstStepHasRun) {
  CTurnLine line;
  std::vector<int> order;
  std::mutex lock;
  RecordingPlace holder(0, &order, &lock);
  ASSERT_EQ(line.Enter(holder, nullptr, nullptr, CDeadline(-1)), 0);
  SlowPlace waiter;
  std::atomic<int> result{1};
  std::atomic<bool> ranBeforeReturn{false};
  std::thread t([&] {
    // The deadline passes while the leaver runs the 300 ms first step.
    result = line.Enter(waiter, nullptr, nullptr, CDeadline(150));
    ranBeforeReturn = waiter.m_bRan.load();
  });
  ASSERT_TRUE(WaitForWaiting(line, 1));
  line.Leave();
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(ranBeforeReturn.load());
  line.Leave();
}

}  // namespace
