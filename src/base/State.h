// Process-wide state that upper layers write and lower ones read.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZRInterM.h"

// The configuration copy, written only by ZRI_Init.
extern InterfaceConfig g_config;

// Set when the library's log file cannot be set up at load: the core then
// refuses its work with -13.
extern std::atomic<bool> g_bDisabled;

// The host identity, filled by ZRI_Init.
struct HostIdentity {
  char szIpAddress[32];
  uint8_t macBytes[16];
  char szMacAddress[32];
};
extern HostIdentity g_hostIdentity;

// The 24-byte initial key of the payload codec: the exported layer folds the
// company name into it, the handshake copies it into both key slots.
constexpr int kInitialKeySize = 24;
extern uint8_t g_initialKey[kInitialKeySize];
