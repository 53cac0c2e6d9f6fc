// A failure hook for tests: the platform asks it before each socket read,
// socket write, connect, log-file write, file rename and file lock, and fails that call
// when it says so. Production code pays one pointer check.
#pragma once

#include <atomic>

namespace port {

enum class FaultOp { kSocketRead, kSocketWrite, kConnect, kFileWrite, kFileRename, kFileLock };

using FaultHook = bool (*)(FaultOp op);

void SetFaultHook(FaultHook hook);
extern std::atomic<FaultHook> g_faultHook;

inline bool ShouldFail(FaultOp op) {
  FaultHook hook = g_faultHook.load(std::memory_order_relaxed);
  return hook != nullptr && hook(op);
}

}  // namespace port
