/*
 * Defines the process-wide objects, all zero or false until written.
 */
#include "base/State.h"

InterfaceConfig g_config{};
std::atomic<bool> g_bDisabled{false};
HostIdentity g_hostIdentity{};
uint8_t g_initialKey[kInitialKeySize]{};
