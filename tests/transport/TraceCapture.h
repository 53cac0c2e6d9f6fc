// Collects the library's trace lines for the lifetime of the object.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/Trace.h"

// Replaces the current trace output and restores it on destruction. The callback finds its object
// through one static pointer, so captures must not overlap: when an inner one ends it clears the
// pointer, and the outer one collects nothing more.
class TraceCapture {
 public:
  explicit TraceCapture(int level = 1) : m_saved(CurrentTraceOutput()) {
    // Set before the callback is installed, so that the first line already finds its object.
    Instance() = this;
    SetTraceOutput(level, &TraceCapture::OnTrace);
  }
  ~TraceCapture() {
    SetTraceOutput(m_saved.nLevel, m_saved.pCallback);
    Instance() = nullptr;
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // Returns a copy, since another thread may still be adding lines.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
  }
  bool Has(const std::string& line) {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  static TraceCapture*& Instance() {
    static TraceCapture* instance = nullptr;
    return instance;
  }
  static void ZRI_CALLBACK OnTrace(const char* line) {
    TraceCapture* self = Instance();
    if (self == nullptr) return;
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_lines.emplace_back(line);
  }

  TraceOutput m_saved;
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};
