// Heap use of the queue: a small queue reserves little, and once its slots
// exist, pushing and popping allocate nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "common/AllocCounter.h"
#include "support/CmdQueue.h"

namespace {

TEST(CCmdQueueHeap, EmptyQueueReservesLittle) {
  for (const int capacity : {64, 0, -1024}) {
    long bytes = 0;
    {
      alloc_counter::Counting counting;
      CCmdQueue q("q", capacity);
      bytes = counting.Bytes();
    }
    EXPECT_GT(bytes, 0) << "capacity " << capacity << ": the counter must see the queue's own allocations";
    EXPECT_LT(bytes, 64 * 1024) << "capacity " << capacity;
  }
}

TEST(CCmdQueueHeap, SteadyStateAllocatesNothing) {
  struct Case {
    int capacity;
    int depth;  // packages pushed before the queue is emptied
  };
  for (const Case c : {Case{64, 10}, Case{-4, 9}}) {
    CCmdQueue q("q", c.capacity);
    static char payload[kPackageMax];
    std::memset(payload, 'p', sizeof(payload));
    payload[100] = '\0';
    static char buffer[kPackageMax + 1];
    int length = 0;
    // Warm-up makes the slots the depth needs.
    for (int i = 0; i < c.depth; ++i) ASSERT_EQ(q.Push(payload, kPackageMax, nullptr, nullptr, 0), 0);
    while (q.GetCount() > 0) ASSERT_EQ(q.Pop(buffer, &length, nullptr, nullptr, 0), 0);
    alloc_counter::Counting counting;
    for (int round = 0; round < 200; ++round) {
      for (int i = 0; i < c.depth; ++i) ASSERT_EQ(q.Push(payload, kPackageMax, nullptr, nullptr, 0), 0);
      ASSERT_EQ(q.PopText(buffer, &length, nullptr, nullptr, 0), 0);
      while (q.GetCount() > 0) ASSERT_EQ(q.Pop(buffer, &length, nullptr, nullptr, 0), 0);
    }
    EXPECT_EQ(counting.Allocations(), 0) << "capacity " << c.capacity;
  }
}

}  // namespace
