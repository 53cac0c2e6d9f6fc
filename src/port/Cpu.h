// Hints to the processor; no system calls.
#pragma once

namespace port {

// Asks for the cache line at p to be brought in for writing, so that a
// later store does not wait for it (another core may hold it). Processors
// without the instruction run it as a no-op.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

}  // namespace port
