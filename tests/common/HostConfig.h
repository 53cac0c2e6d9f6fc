// The configuration a test host hands the interface core, and the connect
// parameters of a gateway on this machine.
#pragma once

#include <cstdint>
#include <cstring>

#include "ZRInterM.h"
#include "core/DefaultConfig.h"

namespace test_config {

// The library's default configuration with the caller's time-out, every
// trace line to onTrace and status changes to onStatus.
inline InterfaceConfig HostConfig(int timeoutMs, ZRI_TraceFn onTrace, ZRI_StatusChangeFn onStatus = nullptr) {
  InterfaceConfig c = DefaultInterfaceConfig();
  c.nTimeout = timeoutMs;
  c.pOnTrace = onTrace;
  c.pOnStatusChange = onStatus;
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
