/*
 * Both operator new forms that throw and both nothrow ones end in Allocate, which adds to two
 * process-wide atomic totals before it calls malloc, so a request that fails is counted too. The
 * deletes free and leave the totals alone.
 */
#include "common/AllocCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_bytes{0};

void* Allocate(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which operator new would report as bad_alloc; g_bytes still grows
  // by 0.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

uint64_t alloc_counter::Allocations() { return g_allocations.load(std::memory_order_relaxed); }
uint64_t alloc_counter::Bytes() { return g_bytes.load(std::memory_order_relaxed); }

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
