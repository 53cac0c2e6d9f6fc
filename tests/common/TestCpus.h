// Where test threads run, on Linux: the processors a thread may use.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <initializer_list>

inline cpu_set_t CpuSetOf(std::initializer_list<int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

// Restricts the calling thread to set.
inline bool RunOnly(const cpu_set_t& set) { return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0; }

// The first two processors the process may run on, or false.
inline bool FirstTwoAllowedCpus(int* a, int* b) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
  int found = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) *(found++ == 0 ? a : b) = cpu;
  }
  return found == 2;
}
