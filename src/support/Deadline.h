// A point in time by which a whole step must end: a connect, a proxy
// negotiation, the wait for a handshake or login answer, a request's wait for
// its answer. Each wait inside the step gets what is left, so a peer that
// trickles bytes cannot stretch the step by restarting the wait per read.
#pragma once

#include <cstdint>

class CDeadline {
 public:
  // timeoutMs below 0: no limit. Real monotonic time, whatever tick source
  // a test has set.
  explicit CDeadline(int timeoutMs);

  bool IsUnlimited() const { return m_bUnlimited; }
  // Milliseconds left, rounded up so that a wait never ends early; 0 once
  // passed; port::kInfinite without a limit.
  uint32_t RemainingMs() const;
  // The same as a time-out argument: -1 without a limit.
  int RemainingTimeout() const;
  bool HasPassed() const;

 private:
  bool m_bUnlimited;
  uint64_t m_nEndUs;
};
