// The configuration a test host hands the interface core, and the connect
// parameters of a gateway on this machine.
#pragma once

#include <cstdint>
#include <cstring>

#include "ZRInterM.h"

namespace test_config {

// One connection, every trace line to onTrace, status changes to onStatus,
// short keep-alive periods, pushes on, push and answer queues of 64; the
// time-out and the answer pop mode are the caller's.
inline InterfaceConfig HostConfig(int timeoutMs, ZRI_TraceFn onTrace, ZRI_StatusChangeFn onStatus = nullptr) {
  InterfaceConfig c{};
  c.nSize = sizeof(InterfaceConfig);
  c.nTraceLevel = 99;
  c.nTimeout = timeoutMs;
  c.nKeepAliveIdle = 5;
  c.nKeepAliveWait = 3;
  c.nKeepAliveMisses = 3;
  c.bPushEnabled = 1;
  c.nPushQueueSize = 64;
  c.nAnswerQueueSize = 64;
  c.pOnTrace = onTrace;
  c.pOnStatusChange = onStatus;
  c.nConnections = 1;
  return c;
}

// Every server entry names 127.0.0.1:port.
inline ConnectParams ParamsFor(uint16_t port) {
  ConnectParams p{};
  for (auto& s : p.servers) {
    std::strcpy(s.szHost, "127.0.0.1");
    s.nPort = port;
  }
  return p;
}

}  // namespace test_config
