/*
 * Shares one queue pointer between threads through an atomic.
 */
#include "connection/PushQueue.h"

#include <atomic>

namespace {
std::atomic<CCmdQueue*> g_pPushQueue{nullptr};
}

// Null until a queue is set.
CCmdQueue* GetPushQueue() { return g_pPushQueue.load(); }
void SetPushQueue(CCmdQueue* queue) { g_pPushQueue.store(queue); }
