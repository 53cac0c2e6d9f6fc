// Counts heap allocations of a test binary by replacing the global
// operator new. Include in exactly one file of a binary of its own.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace alloc_counter {

inline std::atomic<bool> g_counting{false};
inline std::atomic<long> g_allocations{0};
inline std::atomic<long> g_bytes{0};

inline void* Allocate(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    ++g_allocations;
    g_bytes += static_cast<long>(size);
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Counts from construction to destruction.
struct Counting {
  Counting() {
    g_allocations = 0;
    g_bytes = 0;
    g_counting = true;
  }
  ~Counting() { g_counting = false; }
  long Allocations() const { return g_allocations.load(); }
  long Bytes() const { return g_bytes.load(); }
};

}  // namespace alloc_counter

void* operator new(std::size_t size) { return alloc_counter::Allocate(size); }
void* operator new[](std::size_t size) { return alloc_counter::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return alloc_counter::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return alloc_counter::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
