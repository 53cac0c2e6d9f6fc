// Collects the trace lines of the code under test: installs a trace callback
// (at the given level; 99 lets every line through) for the lifetime of the
// object and keeps every line it receives. One capture at a time: a new one
// starts with no lines.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/Trace.h"

class TraceCapture {
 public:
  explicit TraceCapture(int level = 99) : m_saved(CurrentTraceOutput()) {
    {
      std::lock_guard<std::mutex> guard(s_mutex);
      s_lines.clear();
    }
    SetTraceOutput(level, &TraceCapture::OnTrace);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  ~TraceCapture() { SetTraceOutput(m_saved.nLevel, m_saved.pCallback); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(s_mutex);
    return s_lines;
  }
  // Whether a line equal to line was traced.
  bool Has(const std::string& line) const {
    std::lock_guard<std::mutex> guard(s_mutex);
    return std::find(s_lines.begin(), s_lines.end(), line) != s_lines.end();
  }
  // Whether a traced line holds part.
  bool HasPart(const std::string& part) const {
    std::lock_guard<std::mutex> guard(s_mutex);
    return std::any_of(s_lines.begin(), s_lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }
  // The callback that collects the lines, for a configuration handed to
  // ZRI_Init (which sets the trace output itself).
  static ZRI_TraceFn Callback() { return &TraceCapture::OnTrace; }

 private:
  // The lines live beyond any one capture, so a late line of a thread that
  // outlives its test lands in them, never in freed memory.
  static void ZRI_CALLBACK OnTrace(const char* line) {
    std::lock_guard<std::mutex> guard(s_mutex);
    s_lines.emplace_back(line);
  }

  TraceOutput m_saved{};
  static inline std::mutex s_mutex;
  static inline std::vector<std::string> s_lines;
};
