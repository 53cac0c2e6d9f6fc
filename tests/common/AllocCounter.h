// Counts the heap allocations of a program. AllocCounter.cpp replaces the
// global operator new, so a binary that links it counts every allocation,
// its own and those of the libraries it links statically. Link it only into
// a binary of its own (the tests: the object library zri_test_alloc_counter).
#pragma once

#include <cstdint>

namespace alloc_counter {

// Calls of operator new, and the bytes they asked for, since the program started.
uint64_t Allocations();
uint64_t Bytes();

// What was allocated from construction on.
class Counting {
 public:
  Counting() : m_allocations(alloc_counter::Allocations()), m_bytes(alloc_counter::Bytes()) {}
  long Allocations() const { return static_cast<long>(alloc_counter::Allocations() - m_allocations); }
  long Bytes() const { return static_cast<long>(alloc_counter::Bytes() - m_bytes); }

 private:
  uint64_t m_allocations;
  uint64_t m_bytes;
};

}  // namespace alloc_counter
