// Heap use of the queue: a small queue reserves little, and once its slots
// exist, pushing and popping allocate nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/CmdQueue.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::atomic<long> g_bytes{0};

void* Allocate(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    ++g_allocations;
    g_bytes += static_cast<long>(size);
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

struct Counting {
  Counting() {
    g_allocations = 0;
    g_bytes = 0;
    g_counting = true;
  }
  ~Counting() { g_counting = false; }
};

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(CCmdQueueHeap, EmptyQueueReservesLittle) {
  for (const int capacity : {64, 0, -1024}) {
    long bytes = 0;
    {
      Counting counting;
      CCmdQueue q("q", capacity);
      bytes = g_bytes.load();
    }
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
    Counting counting;
    for (int round = 0; round < 200; ++round) {
      for (int i = 0; i < c.depth; ++i) ASSERT_EQ(q.Push(payload, kPackageMax, nullptr, nullptr, 0), 0);
      ASSERT_EQ(q.PopText(buffer, &length, nullptr, nullptr, 0), 0);
      while (q.GetCount() > 0) ASSERT_EQ(q.Pop(buffer, &length, nullptr, nullptr, 0), 0);
    }
    EXPECT_EQ(g_allocations.load(), 0) << "capacity " << c.capacity;
  }
}

}  // namespace
