// The re-entrant lock that every class sharing state between threads uses,
// and its scope guard.
#pragma once

#include <mutex>

class CLock {
 public:
  CLock();
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;
  virtual ~CLock();

  // Re-entrant: the holding thread may lock again and unlocks as often.
  // Both do nothing once the lock is destroyed (m_bInit 0).
  void Lock();
  void Unlock();

  int m_bInit;  // 1 from construction to destruction

 private:
  std::recursive_mutex m_mutex;
};

// Takes the lock for the lifetime of the guard.
class CLockGuard {
 public:
  explicit CLockGuard(CLock& lock);
  CLockGuard(const CLockGuard&) = delete;
  CLockGuard& operator=(const CLockGuard&) = delete;
  ~CLockGuard();

 private:
  CLock& m_lock;
};
