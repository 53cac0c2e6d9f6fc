// Collects the trace lines of the code under test: installs a trace callback
// for the lifetime of the object and keeps every line it receives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/Trace.h"

class TraceCapture {
 public:
  explicit TraceCapture(int level = 99) {
    s_mutex.lock();
    s_lines.clear();
    s_mutex.unlock();
    m_saved = CurrentTraceOutput();
    SetTraceOutput(level, &TraceCapture::OnTrace);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  ~TraceCapture() { SetTraceOutput(m_saved.nLevel, m_saved.pCallback); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(s_mutex);
    return s_lines;
  }
  bool Contains(const std::string& line) const {
    std::lock_guard<std::mutex> guard(s_mutex);
    for (const std::string& l : s_lines) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  static void ZRI_CALLBACK OnTrace(const char* line) {
    std::lock_guard<std::mutex> guard(s_mutex);
    s_lines.emplace_back(line);
  }

  TraceOutput m_saved{};
  static inline std::mutex s_mutex;
  static inline std::vector<std::string> s_lines;
};
