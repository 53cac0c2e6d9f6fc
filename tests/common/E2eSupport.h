// Shared pieces of the tests that run the interface core against the gateway
// emulator: a host that records traces and status changes, its
// configuration, the company key, and bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "GatewayEmulator.h"
#include "ZRInterM.h"
#include "base/KeyFold.h"
#include "common/HostConfig.h"
#include "common/Wait.h"
#include "core/CoreState.h"

namespace e2e {

inline constexpr const char* kLoginCmd = "R|1|1|6011||X|CUST001|secret";
inline constexpr const char* kCompany = "ZRInter Futures";

using ::WaitUntil;
using test_config::ParamsFor;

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
  size_t CountTrace(const std::string& needle) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (const auto& t : traces)
      if (t.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::array<int, 2>> Statuses() {
    std::lock_guard<std::mutex> g(lock);
    return statuses;
  }
  size_t PushCount() {
    std::lock_guard<std::mutex> g(lock);
    return pushes.size();
  }
};

inline Recorder& TheRecorder() {
  static Recorder recorder;
  return recorder;
}

inline void ZRI_CALLBACK RecordTrace(const char* line) {
  std::lock_guard<std::mutex> g(TheRecorder().lock);
  TheRecorder().traces.emplace_back(line);
}

inline void ZRI_CALLBACK RecordStatus(int32_t, int32_t from, int32_t to) {
  std::lock_guard<std::mutex> g(TheRecorder().lock);
  TheRecorder().statuses.push_back({from, to});
}

// The host configuration of these tests: answers popped in order of
// arrival, the reserved flag set, everything recorded by TheRecorder().
inline InterfaceConfig HostConfig() { return test_config::HostConfig(3000, RecordTrace, RecordStatus); }

inline void UseCompanyKey(const char* company = kCompany) {
  ZRI_SetCompany(company);
}

}  // namespace e2e
