#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/TraceCapture.h"
#include "common/Wait.h"
#include "port/Sync.h"
#include "port/System.h"
#include "support/CmdQueue.h"
#if defined(__linux__)
#include "common/TestCpus.h"
#endif

namespace {

constexpr int kNoWait = 0;

int PushText(CCmdQueue& q, const std::string& bytes, int timeoutMs = kNoWait, port::Waitable* e1 = nullptr,
             port::Waitable* e2 = nullptr) {
  return q.Push(bytes.data(), static_cast<int>(bytes.size()), e1, e2, timeoutMs);
}

// Pops one whole package; the bytes, or "<code>" when the pop failed.
std::string PopBytes(CCmdQueue& q, int timeoutMs = kNoWait) {
  char buffer[kPackageMax + 1];
  std::memset(buffer, 'x', sizeof(buffer));
  int length = -7;
  const int rc = q.Pop(buffer, &length, nullptr, nullptr, timeoutMs);
  if (rc != 0) return "<" + std::to_string(rc) + ">";
  EXPECT_EQ(buffer[length], '\0') << "terminator behind the package";
  return std::string(buffer, static_cast<size_t>(length));
}

std::string PopRecord(CCmdQueue& q) {
  char buffer[kPackageMax];
  std::memset(buffer, 'x', sizeof(buffer));
  int length = -7;
  const int rc = q.PopText(buffer, &length, nullptr, nullptr, kNoWait);
  if (rc != 0) return "<" + std::to_string(rc) + ">";
  EXPECT_LT(length, kPackageMax);
  EXPECT_EQ(buffer[length], '\0');
  EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(length));
  return std::string(buffer, static_cast<size_t>(length));
}

// Pushes with no wait until the queue refuses; the number accepted.
int FillUntilRefused(CCmdQueue& q, int limit) {
  for (int i = 0; i < limit; ++i) {
    if (PushText(q, std::to_string(i)) != 0) return i;
  }
  return limit;
}

TEST(CCmdQueue, CapacityIsClampedAndGivesThePlaces) {
  struct Case {
    int capacity;
    int stored;
    int places;  // accepted by pushes that may not wait
  };
  const Case cases[] = {
      {2000, 1024, 1024}, {1024, 1024, 1024}, {0, 0, 1024}, {1, 1, 1}, {5, 5, 5}, {-1024, -1024, 1024},
  };
  for (const Case& c : cases) {
    CCmdQueue q("q", c.capacity);
    EXPECT_EQ(q.m_nCapacity, c.stored) << c.capacity;
    EXPECT_EQ(FillUntilRefused(q, 1100), c.places) << c.capacity;
    EXPECT_EQ(q.GetCount(), c.places) << c.capacity;
  }
  CCmdQueue low("q", -5000);
  EXPECT_EQ(low.m_nCapacity, -1024);
}

TEST(CCmdQueue, NameIsCutTo19Bytes) {
  CCmdQueue q("0123456789abcdefghijKLMN", 4);
  EXPECT_STREQ(q.m_szName, "0123456789abcdefghi");
}

TEST(CCmdQueue, PackagesComeOutOldestFirst) {
  CCmdQueue q("q", 8);
  const std::string withZeros("a\0b\0", 4);
  for (const std::string& p : {std::string("one"), withZeros, std::string("three")}) {
    ASSERT_EQ(PushText(q, p), 0);
  }
  EXPECT_EQ(q.GetCount(), 3);
  EXPECT_EQ(PopBytes(q), "one");
  EXPECT_EQ(PopBytes(q), withZeros) << "Pop takes the whole package, zero bytes included";
  EXPECT_EQ(PopBytes(q), "three");
  EXPECT_EQ(q.GetCount(), 0);
}

TEST(CCmdQueue, EmptyPackages) {
  CCmdQueue q("q", 8);
  ASSERT_EQ(q.Push("abc", -1, nullptr, nullptr, kNoWait), 0);
  ASSERT_EQ(q.Push(nullptr, 5, nullptr, nullptr, kNoWait), 0);
  for (int i = 0; i < 2; ++i) {
    char buffer[kPackageMax + 1];
    buffer[0] = 'x';
    int length = -1;
    ASSERT_EQ(q.Pop(buffer, &length, nullptr, nullptr, kNoWait), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer[0], '\0');
  }
}

TEST(CCmdQueue, OverLongPackageIsTruncatedWithATrace) {
  TraceCapture traces;
  CCmdQueue q("answers", 4);
  std::string big(9000, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(PushText(q, big), 0);
  EXPECT_EQ(PopBytes(q), big.substr(0, kPackageMax));
  EXPECT_EQ(traces.Lines(),
            std::vector<std::string>{"[ZRI]Queue[answers] push a package size = 9000 > 8192, truncated length to 8192. "});
}

TEST(CCmdQueue, PopOnEmptyQueueTimesOut) {
  CCmdQueue q("q", 4);
  EXPECT_EQ(PopBytes(q), "<-2>");
  const Stopwatch watch;
  EXPECT_EQ(PopBytes(q, 60), "<-2>");
  EXPECT_GE(watch.ElapsedMs(), 55u);
}

// Which of the counting semaphore and the two events ends a wait: the count
// first, then event 1, then event 2.
TEST(CCmdQueue, WaitsEndOnTheCountOrAnEvent) {
  struct Case {
    const char* what;
    bool full;  // for Push: the queue is full; for Pop: the queue is empty
    bool give1, set1, give2, set2;
    int expected;
  };
  const Case cases[] = {
      {"room or item present wins over events", false, true, true, true, true, 0},
      {"event 1", true, true, true, true, false, -1000},
      {"both events: event 1 wins", true, true, true, true, true, -1000},
      {"event 2", true, true, false, true, true, -1001},
      {"event 2 alone", true, false, false, true, true, -1001},
      {"nothing signalled", true, true, false, true, false, -2},
  };
  for (const Case& c : cases) {
    port::Event e1(true, c.set1);
    port::Event e2(true, c.set2);
    port::Event* p1 = c.give1 ? &e1 : nullptr;
    port::Event* p2 = c.give2 ? &e2 : nullptr;

    CCmdQueue pushQ("push", 2);
    if (c.full) {
      ASSERT_EQ(FillUntilRefused(pushQ, 10), 2);
    }
    const int countBefore = pushQ.GetCount();
    EXPECT_EQ(PushText(pushQ, "x", 20, p1, p2), c.expected) << "Push: " << c.what;
    EXPECT_EQ(pushQ.GetCount(), countBefore + (c.expected == 0 ? 1 : 0)) << "Push: " << c.what;

    CCmdQueue popQ("pop", 2);
    if (!c.full) {
      ASSERT_EQ(PushText(popQ, "y"), 0);
    }
    char buffer[kPackageMax + 1];
    int length = 0;
    EXPECT_EQ(popQ.Pop(buffer, &length, p1, p2, 20), c.expected) << "Pop: " << c.what;
    if (!c.full) {
      ASSERT_EQ(PushText(popQ, "z"), 0);
    }
    EXPECT_EQ(popQ.PopText(buffer, &length, p1, p2, 20), c.expected) << "PopText: " << c.what;
  }
}

TEST(CCmdQueue, FullBlockingQueueRefusesAfterTheTimeOut) {
  CCmdQueue q("q", 2);
  ASSERT_EQ(FillUntilRefused(q, 2), 2);
  const Stopwatch watch;
  EXPECT_EQ(PushText(q, "third", 100), -2);
  EXPECT_GE(watch.ElapsedMs(), 95u);
  EXPECT_EQ(q.GetCount(), 2);
  EXPECT_EQ(PopBytes(q), "0");
  EXPECT_EQ(PushText(q, "third"), 0) << "a pop gives the room back";
  EXPECT_EQ(PopBytes(q), "1");
  EXPECT_EQ(PopBytes(q), "third");
}

TEST(CCmdQueue, OverwriteModeDropsTheOldest) {
  TraceCapture traces;
  CCmdQueue q("push", -2);
  ASSERT_EQ(PushText(q, "p1"), 0);
  ASSERT_EQ(PushText(q, "p2"), 0);
  EXPECT_TRUE(traces.Lines().empty());
  ASSERT_EQ(PushText(q, "p3"), 0);
  EXPECT_EQ(traces.Lines(), std::vector<std::string>{"[ZRI]Queue[push] deleted a element."});
  EXPECT_EQ(q.GetDroppedCount(), 1);
  EXPECT_EQ(q.GetCount(), 2);
  EXPECT_EQ(PopBytes(q), "p2");
  EXPECT_EQ(PopBytes(q), "p3");
  EXPECT_EQ(PopBytes(q), "<-2>");
}

TEST(CCmdQueue, PushDroppingOldestKeepsABlockingQueueInOrderAndItsCounts) {
  TraceCapture traces;
  CCmdQueue q("answers", 3);
  // With room it is an ordinary push.
  ASSERT_EQ(q.PushDroppingOldest("a1", 2), 0);
  ASSERT_EQ(q.PushDroppingOldest("a2", 2), 0);
  ASSERT_EQ(q.PushDroppingOldest("a3", 2), 0);
  EXPECT_TRUE(traces.Lines().empty());
  // Full: the oldest makes room, counted and traced.
  ASSERT_EQ(q.PushDroppingOldest("a4", 2), 0);
  ASSERT_EQ(q.PushDroppingOldest("a5", 2), 0);
  EXPECT_EQ(q.GetCount(), 3);
  EXPECT_EQ(q.GetDroppedCount(), 2);
  EXPECT_EQ(traces.Lines().front(), "[ZRI]Queue[answers] deleted a element.");
  EXPECT_EQ(PushText(q, "refused"), -2) << "still full for an ordinary push";
  const uint32_t takesBefore = q.GetTakeCount();
  EXPECT_EQ(PopBytes(q), "a3");
  EXPECT_EQ(PopRecord(q), "a4");
  EXPECT_EQ(q.GetTakeCount(), takesBefore + 2);
  // Room and items still add up: two places are free, one package waits.
  ASSERT_EQ(PushText(q, "b1"), 0);
  ASSERT_EQ(PushText(q, "b2"), 0);
  EXPECT_EQ(PushText(q, "b3"), -2);
  EXPECT_EQ(PopBytes(q), "a5");
  EXPECT_EQ(PopBytes(q), "b1");
  EXPECT_EQ(PopBytes(q), "b2");
  EXPECT_EQ(PopBytes(q), "<-2>");
  q.PushDroppingOldest("c1", 2);
  q.Clear();
  EXPECT_EQ(q.GetTakeCount(), takesBefore + 6) << "a clear takes too";
}

TEST(CCmdQueue, OverwriteModeNeverBlocks) {
  CCmdQueue q("push", -3);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(PushText(q, std::to_string(i)), 0) << i;
  }
  EXPECT_EQ(q.GetDroppedCount(), 4997);
  EXPECT_EQ(PopBytes(q), "4997");
  EXPECT_EQ(PopBytes(q), "4998");
  EXPECT_EQ(PopBytes(q), "4999");
  EXPECT_EQ(PopBytes(q), "<-2>");
}

// The drop lines of an overwrite queue on a clock the test moves: the first
// drop of a burst is traced as one element, later ones are counted and
// written at most once a second.
class CCmdQueueDropLines : public ::testing::Test {
 protected:
  void SetUp() override {
    s_tick = 5000;
    s_reads = 0;
    port::SetTickSource(&FakeTick);
  }
  void TearDown() override { port::SetTickSource(nullptr); }

  static uint32_t FakeTick() {
    s_reads.fetch_add(1);
    return s_tick.load();
  }

  static std::string One() { return "[ZRI]Queue[push] deleted a element."; }
  static std::string Many(int64_t n) { return "[ZRI]Queue[push] deleted " + std::to_string(n) + " elements."; }

  // The drops the lines account for: one for each one-element line, N for
  // each "deleted N elements." line; -1 for a line of another form.
  static int64_t DroppedInLines(const std::vector<std::string>& lines) {
    int64_t sum = 0;
    for (const std::string& line : lines) {
      if (line == One()) {
        ++sum;
        continue;
      }
      const std::string head = "[ZRI]Queue[push] deleted ";
      const std::string tail = " elements.";
      if (line.rfind(head, 0) != 0 || line.size() <= head.size() + tail.size() ||
          line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return -1;
      }
      sum += std::stoll(line.substr(head.size(), line.size() - head.size() - tail.size()));
    }
    return sum;
  }

  // Pushes until n more packages were dropped.
  static void Drop(CCmdQueue& q, int n) {
    const int64_t target = q.GetDroppedCount() + n;
    for (int i = 0; i < 2 * n + 4 && q.GetDroppedCount() < target; ++i) ASSERT_EQ(PushText(q, "p"), 0);
    ASSERT_EQ(q.GetDroppedCount(), target);
  }

  static inline std::atomic<uint32_t> s_tick{0};
  static inline std::atomic<int> s_reads{0};
  TraceCapture m_traces;
};

TEST_F(CCmdQueueDropLines, FollowTheBurstRules) {
  enum class Op { kDrop, kAdvance, kPop, kClear };
  struct Step {
    Op op;
    int n;
  };
  const auto drop = [](int n) { return Step{Op::kDrop, n}; };
  const auto advance = [](int ms) { return Step{Op::kAdvance, ms}; };
  const Step pop{Op::kPop, 0};
  const Step clear{Op::kClear, 0};
  // A flood of 100 drops every 100 ms for three seconds.
  std::vector<Step> flood;
  for (int i = 0; i < 30; ++i) {
    flood.push_back(drop(100));
    flood.push_back(advance(100));
  }
  flood.push_back(drop(100));
  struct Case {
    const char* what;
    uint32_t startTick;
    std::vector<Step> steps;
    std::vector<std::string> lines;          // after the steps
    std::vector<std::string> atDestruction;  // what the destructor adds
  };
  const Case cases[] = {
      {"one drop: the line it always had", 5000, {drop(1)}, {One()}, {}},
      {"a burst within a second: one line, the rest counted", 5000, {drop(500)}, {One()}, {Many(499)}},
      {"the count a second after the last line, at a drop",
       5000,
       {drop(1), advance(400), drop(10), advance(599), drop(5), advance(1), drop(1)},
       {One(), Many(16)},
       {}},
      {"a flood: one line a second", 5000, flood, {One(), Many(1000), Many(1000), Many(1000)}, {Many(99)}},
      {"a second without a drop ends the burst, its count written first",
       5000,
       {drop(5), advance(1000), drop(1)},
       {One(), Many(4), One()},
       {}},
      {"a shorter pause does not end it",
       5000,
       {drop(1), advance(999), drop(1), advance(1), drop(1)},
       {One(), Many(2)},
       {}},
      {"a count of one is written as the one-element line", 5000, {drop(2), advance(1000), pop}, {One(), One()}, {}},
      {"a pop writes the count due", 5000, {drop(3), advance(1000), pop}, {One(), Many(2)}, {}},
      {"a pop within the second leaves it", 5000, {drop(3), advance(999), pop}, {One()}, {Many(2)}},
      {"Clear writes the count at once", 5000, {drop(3), clear}, {One(), Many(2)}, {}},
      {"nothing pending: pops, Clear and the destructor write nothing",
       5000,
       {drop(1), advance(5000), pop, clear},
       {One()},
       {}},
      {"across the wrap of the tick count",
       0xFFFFFE00u,
       {drop(1), advance(600), drop(1), advance(400), drop(1)},
       {One(), Many(2)},
       {}},
  };
  for (const Case& c : cases) {
    s_tick = c.startTick;
    const size_t before = m_traces.Lines().size();
    int64_t dropped = 0;
    {
      CCmdQueue q("push", -2);
      ASSERT_EQ(PushText(q, "b0"), 0);
      ASSERT_EQ(PushText(q, "b1"), 0);
      for (const Step& step : c.steps) {
        switch (step.op) {
          case Op::kDrop:
            Drop(q, step.n);
            break;
          case Op::kAdvance:
            s_tick += static_cast<uint32_t>(step.n);
            break;
          case Op::kPop:
            EXPECT_NE(PopBytes(q), "<-2>") << c.what;
            break;
          case Op::kClear:
            q.Clear();
            break;
        }
      }
      const std::vector<std::string> all = m_traces.Lines();
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.lines)
          << c.what;
      dropped = q.GetDroppedCount();
    }
    std::vector<std::string> expected = c.lines;
    expected.insert(expected.end(), c.atDestruction.begin(), c.atDestruction.end());
    const std::vector<std::string> all = m_traces.Lines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(lines, expected) << c.what;
    EXPECT_EQ(DroppedInLines(lines), dropped) << c.what << ": every drop in exactly one line";
  }
}

// Several pushers flood a queue that a taker empties while the clock moves:
// the lines still account for every drop, and stay few.
TEST_F(CCmdQueueDropLines, AddUpToTheDropsUnderConcurrentPushersAndATaker) {
  constexpr int kPushers = 3;
  constexpr int kPerPusher = 20000;
  constexpr uint32_t kStepMs = 50;
  int64_t dropped = 0;
  uint32_t advanced = 0;
  {
    CCmdQueue q("push", -8);
    std::atomic<int> pushing{kPushers};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPushers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerPusher; ++i) PushText(q, "pushed");
        --pushing;
      });
    }
    threads.emplace_back([&] {
      while (pushing.load() > 0) PopBytes(q, 1);
    });
    const Stopwatch watch;
    while (pushing.load() > 0 && watch.ElapsedMs() < 60000) {
      s_tick += kStepMs;
      advanced += kStepMs;
      port::SleepMs(1);
    }
    for (std::thread& t : threads) t.join();
    dropped = q.GetDroppedCount();
  }
  const std::vector<std::string> lines = m_traces.Lines();
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(DroppedInLines(lines), dropped);
  // At most a count line and a burst's first line for each second.
  EXPECT_LE(lines.size(), 2u * (advanced / 1000u + 2u)) << advanced << " ms";
}

// The clock is read only where packages are dropped (or their count waits
// to be written): pushes and pops that drop nothing pay for no clock read.
TEST_F(CCmdQueueDropLines, NoClockReadWithoutADrop) {
  CCmdQueue overwrite("push", -8);
  CCmdQueue blocking("answers", 8);
  for (int i = 0; i < 1000; ++i) {
    for (CCmdQueue* q : {&overwrite, &blocking}) {
      ASSERT_EQ(PushText(*q, "p"), 0);
      ASSERT_EQ(PopBytes(*q), "p");
    }
  }
  EXPECT_EQ(s_reads.load(), 0);
  Drop(overwrite, 9);
  EXPECT_GT(s_reads.load(), 0) << "a drop reads the clock";
}

TEST(CCmdQueue, FullOverwriteQueueOf1024WaitsForRoom) {
  CCmdQueue q("push", -1024);
  ASSERT_EQ(FillUntilRefused(q, 1024), 1024);
  EXPECT_EQ(PushText(q, "more", 20), -2);
  EXPECT_EQ(q.GetDroppedCount(), 0);
  EXPECT_EQ(PopBytes(q), "0");
  EXPECT_EQ(PushText(q, "more"), 0);
}

// PushMany puts packages in as Push would, one after another.
TEST(CCmdQueue, PushManyAddsWhatFindsRoomInOrder) {
  struct Case {
    const char* what;
    int capacity;
    int before;               // packages pushed first: "b0", "b1", ...
    int expectedResult;
    int expectedAdded;
    int expectedDropped;
    std::vector<std::string> expectedContent;
  };
  const Case cases[] = {
      {"blocking, room for all", 8, 1, 0, 4, 0, {"b0", "n0", "n1", "n2", "n3"}},
      {"blocking, room for two", 3, 1, -2, 2, 0, {"b0", "n0", "n1"}},
      {"blocking, full", 2, 2, -2, 0, 0, {"b0", "b1"}},
      {"overwrite, room for all", -8, 2, 0, 4, 0, {"b0", "b1", "n0", "n1", "n2", "n3"}},
      {"overwrite, the oldest go", -3, 2, 0, 4, 3, {"n1", "n2", "n3"}},
  };
  const std::string texts[] = {"n0", "n1", "n2", "n3"};
  CCmdQueue::Package packages[4];
  for (int i = 0; i < 4; ++i) packages[i] = {texts[i].data(), static_cast<int>(texts[i].size())};
  for (const Case& c : cases) {
    TraceCapture traces;
    // The drops of one call are one burst: its line, then the count of the others.
    std::vector<std::string> dropLines;
    if (c.expectedDropped > 0) dropLines.push_back("[ZRI]Queue[q] deleted a element.");
    {
      CCmdQueue q("q", c.capacity);
      for (int i = 0; i < c.before; ++i) ASSERT_EQ(PushText(q, "b" + std::to_string(i)), 0) << c.what;
      int added = -1;
      EXPECT_EQ(q.PushMany(packages, 4, nullptr, nullptr, 20, &added), c.expectedResult) << c.what;
      EXPECT_EQ(added, c.expectedAdded) << c.what;
      EXPECT_EQ(q.GetDroppedCount(), c.expectedDropped) << c.what;
      EXPECT_EQ(traces.Lines(), dropLines) << c.what;
      std::vector<std::string> content;
      for (std::string bytes = PopBytes(q); bytes != "<-2>"; bytes = PopBytes(q)) content.push_back(bytes);
      EXPECT_EQ(content, c.expectedContent) << c.what;
    }
    if (c.expectedDropped > 1) {
      dropLines.push_back("[ZRI]Queue[q] deleted " + std::to_string(c.expectedDropped - 1) + " elements.");
    }
    EXPECT_EQ(traces.Lines(), dropLines) << c.what;
  }
}

TEST(CCmdQueue, PushManyWaitEndsOnAnEventWithTheCountAdded) {
  CCmdQueue q("q", 2);
  port::Event stop(true, true);
  const std::string texts[] = {"a", "b", "c"};
  const CCmdQueue::Package packages[] = {{texts[0].data(), 1}, {texts[1].data(), 1}, {texts[2].data(), 1}};
  int added = -1;
  EXPECT_EQ(q.PushMany(packages, 3, &stop, nullptr, -1, &added), -1000);
  EXPECT_EQ(added, 2);
  EXPECT_EQ(PopBytes(q), "a");
  EXPECT_EQ(PopBytes(q), "b");
}

// One pusher handing over batches while two takers drain: every package
// arrives once and in order.
TEST(CCmdQueue, PushManyAgainstConcurrentTakers) {
  constexpr int kTotal = 20000;
  constexpr int kBatch = 7;
  CCmdQueue q("q", 8);
  std::atomic<int> taken{0};
  std::vector<std::vector<int>> seen(2);
  std::vector<std::thread> takers;
  for (int t = 0; t < 2; ++t) {
    takers.emplace_back([&, t] {
      const Stopwatch watch;
      while (taken.load() < kTotal && watch.ElapsedMs() < 60000) {
        int value[1 + kPackageMax / sizeof(int)];
        int length = 0;
        if (q.Pop(value, &length, nullptr, nullptr, 50) != 0) continue;
        ++taken;
        if (length == static_cast<int>(sizeof(int))) seen[static_cast<size_t>(t)].push_back(value[0]);
      }
    });
  }
  int values[kBatch];
  CCmdQueue::Package packages[kBatch];
  int failures = 0;
  for (int next = 0; next < kTotal;) {
    const int n = std::min(kBatch, kTotal - next);
    for (int i = 0; i < n; ++i) {
      values[i] = next + i;
      packages[i] = {&values[i], static_cast<int>(sizeof(int))};
    }
    int added = 0;
    if (q.PushMany(packages, n, nullptr, nullptr, 10000, &added) != 0) ++failures;
    next += added > 0 ? added : n;
  }
  for (std::thread& t : takers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(taken.load(), kTotal);
  std::vector<bool> got(kTotal, false);
  for (const std::vector<int>& values : seen) {
    for (size_t k = 0; k < values.size(); ++k) {
      if (k > 0) {
        EXPECT_LT(values[k - 1], values[k]) << "order";
      }
      ASSERT_GE(values[k], 0);
      ASSERT_LT(values[k], kTotal);
      EXPECT_FALSE(got[static_cast<size_t>(values[k])]) << "duplicate";
      got[static_cast<size_t>(values[k])] = true;
    }
  }
  EXPECT_EQ(std::count(got.begin(), got.end(), true), kTotal);
}

TEST(CCmdQueue, PopTextTakesOneRecordAtATime) {
  struct Case {
    std::string package;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {std::string("abc\0def", 7), {"abc", "def"}},
      {std::string("abc\0\0def", 8), {"abc", "", "def"}},
      {std::string("abc\0", 4), {"abc"}},
      {std::string("abc"), {"abc"}},
      {std::string("\0", 1), {""}},
      {std::string(), {""}},
  };
  for (const Case& c : cases) {
    CCmdQueue q("q", 4);
    ASSERT_EQ(PushText(q, c.package), 0);
    ASSERT_EQ(PushText(q, "next"), 0);
    for (const std::string& record : c.records) {
      EXPECT_EQ(q.GetCount(), 2) << "the remainder keeps its place at the head";
      EXPECT_EQ(PopRecord(q), record);
    }
    EXPECT_EQ(q.GetCount(), 1);
    EXPECT_EQ(PopRecord(q), "next");
    EXPECT_EQ(q.GetCount(), 0);
    EXPECT_EQ(PopRecord(q), "<-2>");
  }
}

// A record holds at most 8191 bytes, so that the caller's 8192 bytes take
// it and its terminator; nothing of the package is lost.
TEST(CCmdQueue, PopTextSplitsAFullPackageWithoutZeroByte) {
  std::string full(kPackageMax, 'x');
  full[kPackageMax - 1] = 'y';
  CCmdQueue q("q", 4);
  ASSERT_EQ(PushText(q, full), 0);
  EXPECT_EQ(PopRecord(q), full.substr(0, kPackageMax - 1));
  EXPECT_EQ(q.GetCount(), 1);
  EXPECT_EQ(PopRecord(q), "y");
  EXPECT_EQ(q.GetCount(), 0);

  std::string terminated(kPackageMax, 'x');
  terminated[kPackageMax - 1] = '\0';
  ASSERT_EQ(PushText(q, terminated), 0);
  EXPECT_EQ(PopRecord(q), std::string(kPackageMax - 1, 'x'));
  EXPECT_EQ(q.GetCount(), 0);
}

TEST(CCmdQueue, RoomComesBackOnlyWhenAPackageIsUsedUp) {
  CCmdQueue q("q", 1);
  ASSERT_EQ(PushText(q, std::string("a\0b", 3)), 0);
  EXPECT_EQ(PopRecord(q), "a");
  EXPECT_EQ(PushText(q, "c"), -2) << "the remainder still holds the place";
  EXPECT_EQ(PopRecord(q), "b");
  EXPECT_EQ(PushText(q, "c"), 0);
}

TEST(CCmdQueue, ClearEmptiesTheQueueWithoutTrace) {
  TraceCapture traces;
  CCmdQueue q("q", 4);
  for (const char* p : {"a", "b", "c"}) {
    ASSERT_EQ(PushText(q, p), 0);
  }
  q.Clear();
  EXPECT_EQ(q.GetCount(), 0);
  EXPECT_TRUE(traces.Lines().empty());
  EXPECT_EQ(FillUntilRefused(q, 10), 4) << "every place is free again";
  CCmdQueue empty("e", 4);
  empty.Clear();
  EXPECT_EQ(empty.GetCount(), 0);
}

// A consumer waiting without limit ends as soon as its event is signalled
// or a package arrives, and while it waits the queue stays usable (the wait
// holds no lock).
TEST(CCmdQueue, WaitingConsumerHoldsNoLockAndEndsOnItsEventOrAPackage) {
  for (const bool byEvent : {true, false}) {
    CCmdQueue q("q", 4);
    port::Event notReady(true, false);
    std::atomic<int> result{1};
    std::atomic<bool> waiting{false};
    std::thread consumer([&] {
      char buffer[kPackageMax + 1];
      int length = 0;
      waiting = true;
      // Without limit when the event ends the wait; bounded when a push must
      // get through, so that a queue locked during the wait cannot hang.
      result = q.Pop(buffer, &length, nullptr, &notReady, byEvent ? -1 : 3000);
    });
    while (!waiting) std::this_thread::yield();
    port::SleepMs(20);  // let the consumer reach its wait
    std::atomic<bool> counted{false};
    std::thread counter([&] {
      q.GetCount();
      counted = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return counted.load(); })) << "the queue stayed locked during a wait";
    if (byEvent) {
      notReady.Set();
    } else {
      ASSERT_EQ(PushText(q, "x"), 0);
    }
    consumer.join();
    counter.join();
    EXPECT_EQ(result.load(), byEvent ? -1001 : 0);
  }
}

// seen[c * producers + p]: the values consumer c took of producer p, in the
// order it took them. Checks that each consumer took each producer's values
// in order and that no value came twice; returns which values of producer p
// arrived.
std::vector<bool> ValuesOfProducer(const std::vector<std::vector<int>>& seen, int producers, int consumers, int p,
                                   int perProducer) {
  std::vector<bool> got(static_cast<size_t>(perProducer), false);
  for (int c = 0; c < consumers; ++c) {
    const std::vector<int>& values = seen[static_cast<size_t>(c * producers + p)];
    for (size_t k = 0; k < values.size(); ++k) {
      if (k > 0) {
        EXPECT_LT(values[k - 1], values[k]) << "order of producer " << p;
      }
      if (values[k] < 0 || values[k] >= perProducer) {
        ADD_FAILURE() << "value " << values[k] << " of producer " << p;
        continue;
      }
      EXPECT_FALSE(got[static_cast<size_t>(values[k])]) << "duplicate";
      got[static_cast<size_t>(values[k])] = true;
    }
  }
  return got;
}

// Producers and consumers at once: every package arrives exactly once and
// each producer's packages keep their order.
// Runs without and with spinning before a wait sleeps.
class CCmdQueueThreads : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { port::SetWaitSpinMicros(GetParam()); }
  void TearDown() override { port::SetWaitSpinMicros(0); }
};

INSTANTIATE_TEST_SUITE_P(Spin, CCmdQueueThreads, ::testing::Values(0u, 100u));

TEST_P(CCmdQueueThreads, ConcurrentProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  constexpr int kConsumers = 3;
  CCmdQueue q("q", 8);
  std::vector<std::thread> threads;
  std::atomic<int> pushFailures{0};
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int value[2] = {p, i};
        if (q.Push(value, sizeof(value), nullptr, nullptr, 10000) != 0) ++pushFailures;
      }
    });
  }
  std::vector<std::vector<int>> seen(kConsumers * kProducers);
  std::atomic<int> total{0};
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      const Stopwatch watch;
      while (total.load() < kProducers * kPerProducer && watch.ElapsedMs() < 60000) {
        int value[2 + kPackageMax / sizeof(int)];
        int length = 0;
        if (q.Pop(value, &length, nullptr, nullptr, 50) != 0) continue;
        ++total;
        if (length == 2 * static_cast<int>(sizeof(int)) && value[0] >= 0 && value[0] < kProducers) {
          seen[static_cast<size_t>(c * kProducers + value[0])].push_back(value[1]);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(pushFailures.load(), 0);
  EXPECT_EQ(total.load(), kProducers * kPerProducer);
  for (int p = 0; p < kProducers; ++p) {
    const std::vector<bool> got = ValuesOfProducer(seen, kProducers, kConsumers, p, kPerProducer);
    for (int i = 0; i < kPerProducer; ++i) {
      EXPECT_TRUE(got[static_cast<size_t>(i)]) << p << "/" << i;
    }
  }
  EXPECT_EQ(q.GetCount(), 0);
}

}  // namespace

namespace {

// The bytes of package i of producer p: its two numbers, then a length and
// filler that depend on both, so that a package that a push overwrote while
// a pop copied it shows.
int FillTestPackage(int p, int i, unsigned char* bytes) {
  const int values[2] = {p, i};
  std::memcpy(bytes, values, sizeof(values));
  const int length = static_cast<int>(sizeof(values)) + (p * 131 + i * 17) % 300;
  for (int k = static_cast<int>(sizeof(values)); k < length; ++k) bytes[k] = static_cast<unsigned char>(p + i + k);
  return length;
}

}  // namespace

TEST_P(CCmdQueueThreads, ConcurrentOverwriteLosesOnlyWhatItDrops) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 3000;
  constexpr int kConsumers = 3;
  CCmdQueue q("q", -8);
  std::atomic<int> pushFailures{0};
  std::atomic<bool> producing{true};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      unsigned char bytes[512];
      for (int i = 0; i < kPerProducer; ++i) {
        const int length = FillTestPackage(p, i, bytes);
        if (q.Push(bytes, length, nullptr, nullptr, 10000) != 0) ++pushFailures;
      }
    });
  }
  std::vector<std::vector<int>> seen(kConsumers * kProducers);
  std::atomic<int> damaged{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      const Stopwatch watch;
      while ((producing.load() || q.GetCount() > 0) && watch.ElapsedMs() < 60000) {
        unsigned char got[kPackageMax + 1];
        int length = 0;
        if (q.Pop(got, &length, nullptr, nullptr, 20) != 0) continue;
        int values[2] = {-1, -1};
        if (length >= static_cast<int>(sizeof(values))) std::memcpy(values, got, sizeof(values));
        unsigned char expected[512];
        if (values[0] < 0 || values[0] >= kProducers || values[1] < 0 || values[1] >= kPerProducer ||
            FillTestPackage(values[0], values[1], expected) != length || std::memcmp(got, expected, length) != 0) {
          ++damaged;
          continue;
        }
        seen[static_cast<size_t>(c * kProducers + values[0])].push_back(values[1]);
      }
    });
  }
  for (std::thread& t : producers) t.join();
  producing = false;
  for (std::thread& t : consumers) t.join();
  EXPECT_EQ(pushFailures.load(), 0);
  EXPECT_EQ(damaged.load(), 0);
  size_t delivered = 0;
  for (int p = 0; p < kProducers; ++p) {
    const std::vector<bool> got = ValuesOfProducer(seen, kProducers, kConsumers, p, kPerProducer);
    delivered += static_cast<size_t>(std::count(got.begin(), got.end(), true));
  }
  EXPECT_EQ(delivered + static_cast<size_t>(q.GetDroppedCount()), static_cast<size_t>(kProducers * kPerProducer));
  EXPECT_EQ(q.GetCount(), 0);
}

namespace {

// Pushes the numbers from..to-1 as 4-byte packages in batches of 16, as the
// receive thread hands over the pushed packets of a read.
void PushNumbers(CCmdQueue& q, int from, int to, int timeoutMs = -1) {
  constexpr int kBatch = 16;
  int values[kBatch];
  CCmdQueue::Package packages[kBatch];
  for (int next = from; next < to;) {
    const int n = std::min(kBatch, to - next);
    for (int i = 0; i < n; ++i) {
      values[i] = next + i;
      packages[i] = {&values[i], static_cast<int>(sizeof(int))};
    }
    int added = 0;
    q.PushMany(packages, n, nullptr, nullptr, timeoutMs, &added);
    next += n;
  }
}

int PopNumber(CCmdQueue& q, int timeoutMs) {
  int value[1 + kPackageMax / sizeof(int)] = {-1};
  int length = 0;
  if (q.Pop(value, &length, nullptr, nullptr, timeoutMs) != 0 || length != static_cast<int>(sizeof(int))) return -1;
  return value[0];
}

}  // namespace

// An overwrite queue with room patience: a taker that keeps taking, with
// pauses far longer than the queue takes to fill, loses nothing.
TEST(CCmdQueueRoomPatience, ATakerThatKeepsTakingLosesNothing) {
  constexpr int kTotal = 3000;
  TraceCapture traces;
  CCmdQueue q("push", -8);
  q.SetRoomPatience(1000000);
  std::vector<int> got;
  std::atomic<bool> pushed{false};
  std::thread taker([&] {
    const Stopwatch watch;
    while (static_cast<int>(got.size()) < kTotal && watch.ElapsedMs() < 60000) {
      const int value = PopNumber(q, 50);
      if (value < 0 && pushed.load()) break;  // all pushed, and the rest was dropped
      if (value < 0) continue;
      got.push_back(value);
      if (got.size() % 500 == 0) port::SleepMs(5);  // the host is put aside now and then
    }
  });
  PushNumbers(q, 0, kTotal);
  pushed = true;
  taker.join();
  EXPECT_EQ(q.GetDroppedCount(), 0);
  EXPECT_TRUE(traces.Lines().empty());
  ASSERT_EQ(static_cast<int>(got.size()), kTotal);
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
}

// A taker that takes nothing during a whole wait is taken to be gone: the
// next pushes drop at once, until it takes again.
TEST(CCmdQueueRoomPatience, ATakerThatStopsCostsOneWait) {
  TraceCapture traces;
  CCmdQueue q("push", -4);
  q.SetRoomPatience(200000);
  PushNumbers(q, 0, 4);
  Stopwatch first;
  PushNumbers(q, 4, 5);
  EXPECT_GE(first.ElapsedMs(), 190u) << "waited for room";
  EXPECT_EQ(q.GetDroppedCount(), 1);
  Stopwatch second;
  PushNumbers(q, 5, 37);
  EXPECT_LT(second.ElapsedMs(), 100u) << "no more waiting while nothing is taken";
  EXPECT_EQ(q.GetDroppedCount(), 33);
  EXPECT_EQ(PopNumber(q, 0), 33);
  port::SleepMs(40);  // the wait's time is earned back
  // Taking again makes the next push wait once more; a take during the
  // wait wakes it and lets it in without a drop.
  PushNumbers(q, 37, 38);
  EXPECT_EQ(q.GetDroppedCount(), 33);
  std::thread taker([&] {
    port::SleepMs(20);
    EXPECT_EQ(PopNumber(q, 0), 34);
  });
  Stopwatch third;
  PushNumbers(q, 38, 39);
  EXPECT_LT(third.ElapsedMs(), 150u) << "woken by the take, not by the end of the wait";
  taker.join();
  EXPECT_EQ(q.GetDroppedCount(), 33);
  for (int expected : {35, 36, 37, 38}) EXPECT_EQ(PopNumber(q, 0), expected);
}

// The wait for room ends on the caller's events and within its time-out;
// time-out 0, no patience and blocking queues behave as before.
TEST(CCmdQueueRoomPatience, WaitEndsOnTheCallersEventOrTimeOut) {
  const int value = 2;
  const CCmdQueue::Package package{&value, static_cast<int>(sizeof(value))};
  CCmdQueue q("push", -2);
  q.SetRoomPatience(500000);
  PushNumbers(q, 0, 2);
  Stopwatch noWait;
  EXPECT_EQ(q.Push(&value, sizeof(value), nullptr, nullptr, 0), 0);
  EXPECT_LT(noWait.ElapsedMs(), 100u) << "time-out 0 does not wait";
  EXPECT_EQ(q.GetDroppedCount(), 1);

  port::Event stop(true, false);
  std::thread setter([&] {
    port::SleepMs(20);
    stop.Set();
  });
  int added = -1;
  EXPECT_EQ(q.PushMany(&package, 1, &stop, nullptr, -1, &added), -1000);
  setter.join();
  EXPECT_EQ(added, 0);
  EXPECT_EQ(q.GetDroppedCount(), 1);

  Stopwatch withTimeOut;
  EXPECT_EQ(q.Push(&value, sizeof(value), nullptr, nullptr, 30), 0);
  EXPECT_GE(withTimeOut.ElapsedMs(), 25u);
  EXPECT_LT(withTimeOut.ElapsedMs(), 400u) << "the caller's time-out bounds the wait";
  EXPECT_EQ(q.GetDroppedCount(), 2);

  CCmdQueue plain("push", -2);
  PushNumbers(plain, 0, 2);
  Stopwatch noPatience;
  EXPECT_EQ(plain.Push(&value, sizeof(value), nullptr, nullptr, -1), 0);
  EXPECT_EQ(plain.GetDroppedCount(), 1);
  EXPECT_LT(noPatience.ElapsedMs(), 100u);

  CCmdQueue blocking("answers", 2);
  blocking.SetRoomPatience(500000);
  PushNumbers(blocking, 0, 2);
  Stopwatch full;
  EXPECT_EQ(blocking.Push(&value, sizeof(value), nullptr, nullptr, 20), -2);
  EXPECT_LT(full.ElapsedMs(), 400u);
  EXPECT_EQ(blocking.GetDroppedCount(), 0);
  EXPECT_EQ(blocking.GetCount(), 2);
}

// A patience below a millisecond still waits (a millisecond); two pushers
// that wait at once are both woken as room comes, not only the first.
TEST(CCmdQueueRoomPatience, ShortPatienceAndSeveralWaitingPushers) {
  CCmdQueue shortWait("push", -1);
  shortWait.SetRoomPatience(500);
  PushNumbers(shortWait, 0, 1);
  const uint64_t start = port::GetRealTickMicros();
  PushNumbers(shortWait, 1, 2);
  EXPECT_GE(port::GetRealTickMicros() - start, 900u) << "waited a millisecond for room";
  EXPECT_EQ(shortWait.GetDroppedCount(), 1);

  CCmdQueue q("push", -4);
  q.SetRoomPatience(2000000);
  PushNumbers(q, 0, 4);
  std::atomic<bool> done{false};
  uint32_t took[2] = {0, 0};
  std::thread pushers[2];
  for (int p = 0; p < 2; ++p) {
    pushers[p] = std::thread([&, p] {
      const Stopwatch watch;
      PushNumbers(q, 100 + p, 101 + p);
      took[p] = watch.ElapsedMs();
    });
  }
  port::SleepMs(50);  // both wait now
  std::thread taker([&] {
    for (int i = 0; i < 20 && !done.load(); ++i) {
      PopNumber(q, 0);
      port::SleepMs(10);
    }
  });
  for (std::thread& t : pushers) t.join();
  done = true;
  taker.join();
  EXPECT_EQ(q.GetDroppedCount(), 0);
  for (uint32_t ms : took) EXPECT_LT(ms, 1500u) << "a waiting pusher slept through the takes";
}

// While a hold-off is in force (a thread waits for an answer behind the
// pushed packets), a wait for room is short: a push already waiting is
// woken and drops soon, a taker that takes within the allowance loses
// nothing, and an allowance spent leaves later pushes of that hold-off to
// drop at once, while the next hold-off has its own.
TEST(CCmdQueueRoomPatience, AHoldOffShortensTheWaitsForRoom) {
  TraceCapture traces;
  CCmdQueue q("push", -2);
  q.SetRoomPatience(2000000);
  PushNumbers(q, 0, 2);
  std::thread holder([&] {
    port::SleepMs(50);
    const CRoomWaitHoldOff holdOff(&q);
    port::SleepMs(100);
  });
  Stopwatch woken;
  PushNumbers(q, 2, 3);
  EXPECT_LT(woken.ElapsedMs(), 1000u) << "the hold-off cut the waiting push short";
  EXPECT_EQ(q.GetDroppedCount(), 1);
  holder.join();

  EXPECT_EQ(PopNumber(q, 0), 1);  // a take: waiting is allowed again
  PushNumbers(q, 3, 4);
  constexpr uint64_t kAllowanceUs = CCmdQueue::kHeldOffRoomWaitUs;
  {
    const CRoomWaitHoldOff holdOff(&q);
    std::atomic<bool> ready{false};
    std::thread taker([&] {
      ready = true;
      EXPECT_EQ(PopNumber(q, 0), 2);
    });
    while (!ready.load()) std::this_thread::yield();
    PushNumbers(q, 4, 5);  // waits for the take, which comes at once
    taker.join();
    EXPECT_EQ(q.GetDroppedCount(), 1) << "a prompt taker under a hold-off loses nothing";

    uint64_t start = port::GetRealTickMicros();
    PushNumbers(q, 5, 6);  // nobody takes: waits out the allowance, then drops
    EXPECT_GE(port::GetRealTickMicros() - start, kAllowanceUs / 2) << "waited for room";
    EXPECT_EQ(q.GetDroppedCount(), 2);

    start = port::GetRealTickMicros();
    for (int i = 0; i < 20; ++i) PushNumbers(q, 6, 7);
    EXPECT_LT(port::GetRealTickMicros() - start, 20 * kAllowanceUs / 2) << "no taker: drops at once";
    EXPECT_EQ(q.GetDroppedCount(), 22);
  }
  EXPECT_EQ(PopNumber(q, 0), 6);  // a take
  PushNumbers(q, 7, 8);
  {
    const CRoomWaitHoldOff holdOff(&q);
    const uint64_t start = port::GetRealTickMicros();
    PushNumbers(q, 8, 9);
    EXPECT_GE(port::GetRealTickMicros() - start, kAllowanceUs / 2) << "a new hold-off has an allowance of its own";
    EXPECT_EQ(q.GetDroppedCount(), 23);
  }

  // A taker that takes, but slowly (about every half millisecond): one
  // hold-off waits for it about its allowance in all, not for every push.
  EXPECT_EQ(PopNumber(q, 0), 7);  // a take: the taker is back
  PushNumbers(q, 9, 10);
  std::atomic<bool> pushing{true};
  std::thread slowTaker([&] {
    for (int i = 0; i < 2000 && pushing.load(); ++i) {
      PopNumber(q, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  {
    const CRoomWaitHoldOff holdOff(&q);
    const uint64_t start = port::GetRealTickMicros();
    for (int i = 0; i < 40; ++i) PushNumbers(q, 10, 11);
    EXPECT_LT(port::GetRealTickMicros() - start, 8 * kAllowanceUs) << "waited far beyond the allowance";
  }
  pushing = false;
  slowTaker.join();
  const CRoomWaitHoldOff none(nullptr);
}

// A taker much slower than the pusher does not hold the pusher to its
// pace: the pusher waits at most part of its time, then drops.
TEST(CCmdQueueRoomPatience, ASlowTakerDoesNotHoldThePusherToItsPace) {
  constexpr int kTotal = 4000;
  TraceCapture traces;
  CCmdQueue q("push", -8);
  q.SetRoomPatience(20000);
  std::atomic<bool> pushing{true};
  std::atomic<int> taken{0};
  std::thread taker([&] {
    while (pushing.load()) {
      if (PopNumber(q, 5) >= 0) ++taken;
      port::SleepMs(2);
    }
  });
  Stopwatch watch;
  PushNumbers(q, 0, kTotal);
  const uint32_t elapsed = watch.ElapsedMs();
  pushing = false;
  taker.join();
  // Held to the taker's pace, the pushes would take several seconds.
  EXPECT_LT(elapsed, 2000u);
  EXPECT_GT(q.GetDroppedCount(), kTotal / 2);
  EXPECT_EQ(q.GetDroppedCount() + taken.load() + q.GetCount(), kTotal);
}

#if defined(__linux__)
namespace {

// Busy until told to stop, for at most five seconds.
void Spin(const std::atomic<bool>& stop) {
  const Stopwatch watch;
  while (!stop.load() && watch.ElapsedMs() < 5000) {
  }
}

}  // namespace

// A pusher woken for room on the processor of the taker goes on on another
// processor: the two stay busy on processors a and b here, so a scheduler
// leaves the woken pusher where it slept, beside the taker, and only the
// queue moves it.
TEST(CCmdQueueRoomPatience, APusherWokenBesideTheTakerMovesToAnotherProcessor) {
  int a = -1;
  int b = -1;
  if (!FirstTwoAllowedCpus(&a, &b)) GTEST_SKIP() << "needs two processors";
  CCmdQueue q("push", -4);
  q.SetRoomPatience(2000000);
  std::atomic<bool> stop{false};
  std::thread busyB([&] {
    RunOnly(CpuSetOf({b}));
    Spin(stop);
  });
  std::thread taker([&] {
    RunOnly(CpuSetOf({a}));
    port::SleepMs(50);
    EXPECT_EQ(PopNumber(q, 0), 0);
    Spin(stop);
  });
  ASSERT_TRUE(RunOnly(CpuSetOf({a})));
  PushNumbers(q, 0, 4);
  ASSERT_EQ(port::CurrentCpu(), a);
  ASSERT_TRUE(RunOnly(CpuSetOf({a, b})));
  PushNumbers(q, 4, 5);  // waits for room until the take
  const int after = port::CurrentCpu();
  stop = true;
  busyB.join();
  taker.join();
  EXPECT_EQ(after, b) << "the pusher stayed beside the taker";
  EXPECT_EQ(q.GetDroppedCount(), 0);
}
#endif
