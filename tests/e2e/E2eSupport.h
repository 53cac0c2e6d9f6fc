// Shared pieces of the end-to-end tests: a host of the interface core that
// records traces and status changes, and bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GatewayEmulator.h"
#include "ZRInterM.h"
#include "base/KeyFold.h"
#include "core/CoreState.h"

namespace e2e {

// Provides a host for the core: HostConfig() registers callbacks that write into the single
// TheRecorder(), and tests read it back, with WaitUntil for what arrives later. ParamsFor() and
// kLoginCmd supply what an open needs, and UseCompanyKey() sets the company name beforehand.
inline constexpr const char* kLoginCmd = "R|1|1|6011||X|CUST001|secret";
inline constexpr const char* kCompany = "ZRInter Futures";

// Polls cond every few milliseconds until it holds or timeoutMs passes.
inline bool WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The methods take the lock themselves and it is not recursive: never call them while holding it.
// Direct access to the vectors needs the lock.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> traces;
  std::vector<std::array<int, 2>> statuses;  // from, to
  std::vector<std::string> pushes;           // text as delivered by the push callback
  std::vector<int> pushLengths;
  std::vector<int> pushIndexes;

  bool HasTrace(const std::string& needle) {
    std::lock_guard<std::mutex> g(lock);
    for (const auto& t : traces)
      if (t.find(needle) != std::string::npos) return true;
    return false;
  }
  // Counts lines, not occurrences: a line with the needle twice adds one.
  size_t CountTrace(const std::string& needle) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (const auto& t : traces)
      if (t.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Returns a copy, so the caller can walk it unlocked while callbacks add more.
  std::vector<std::array<int, 2>> Statuses() {
    std::lock_guard<std::mutex> g(lock);
    return statuses;
  }
  size_t PushCount() {
    std::lock_guard<std::mutex> g(lock);
    return pushes.size();
  }
};

// One instance for the whole process, because the callbacks receive no pointer to a recorder.
inline Recorder& TheRecorder() {
  static Recorder recorder;
  return recorder;
}

inline void ZRI_CALLBACK RecordTrace(const char* line) {
  std::lock_guard<std::mutex> g(TheRecorder().lock);
  TheRecorder().traces.emplace_back(line);
}

// Drops the connection index; a change from 1 to 2 is stored as {1, 2}.
inline void ZRI_CALLBACK RecordStatus(int32_t, int32_t from, int32_t to) {
  std::lock_guard<std::mutex> g(TheRecorder().lock);
  TheRecorder().statuses.push_back({from, to});
}

inline InterfaceConfig HostConfig() {
  InterfaceConfig c{};
  c.nSize = sizeof(InterfaceConfig);
  c.nTraceLevel = 99;
  c.nTimeout = 3000;
  c.nKeepAliveIdle = 5;
  c.nKeepAliveWait = 3;
  c.nKeepAliveMisses = 3;
  c.bPushEnabled = 1;
  c.nPushQueueSize = 64;
  c.nAnswerQueueSize = 64;
  c.nAnswerPopMode = 1;
  c.pOnTrace = RecordTrace;
  c.pOnStatusChange = RecordStatus;
  c.nReserved = 1;
  c.nConnections = 1;
  return c;
}

inline ConnectParams ParamsFor(uint16_t port) {
  ConnectParams p{};
  // Fills each server entry alike, so whichever one is tried leads to the same port.
  for (auto& s : p.servers) {
    std::strcpy(s.szHost, "127.0.0.1");
    s.nPort = port;
  }
  return p;
}

inline void UseCompanyKey(const char* company = kCompany) {
  ZRI_SetCompany(company);
}

}  // namespace e2e
