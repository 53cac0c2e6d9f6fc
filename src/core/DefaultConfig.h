// The interface configuration libZRInterB2C starts the core with; hosts of
// the core API and the tools start from it and change what they need.
#pragma once

#include "ZRInterM.h"

// One connection, every trace line (to no callback yet), a time-out of 15 s,
// a heartbeat after 5 s of silence with 3 s for its answer and the link ended
// after more than 3 missed, pushes on, push and answer queues of 64 places;
// the fields the core does not read as libZRInterB2C has always set them.
inline InterfaceConfig DefaultInterfaceConfig() {
  InterfaceConfig config{};
  config.nSize = static_cast<int32_t>(sizeof(InterfaceConfig));
  config.nTraceLevel = 99;
  config.nTimeout = 15000;
  config.nKeepAliveIdle = 5;
  config.nKeepAliveWait = 3;
  config.nKeepAliveMisses = 3;
  config.bPushEnabled = 1;
  config.nPushQueueSize = 64;
  config.nAnswerQueueSize = 64;
  config.nAnswerPopMode = 1;
  config.nReserved = 1;
  config.nConnections = 1;
  return config;
}
