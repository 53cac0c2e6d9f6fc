/*
 * Keeps the process-wide hook that ShouldFail consults.
 */
#include "port/Seams.h"

namespace port {

std::atomic<FaultHook> g_faultHook{nullptr};

// Null makes ShouldFail return false again.
void SetFaultHook(FaultHook hook) { g_faultHook.store(hook); }

}  // namespace port
