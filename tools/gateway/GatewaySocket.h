// The listening side of the emulator's sockets (the library's platform layer
// only connects): a loopback listener, accept with a bounded wait, and the
// few socket options the emulator sets on the connections it serves.
#pragma once

#include <cstdint>
#include <string>

#include "port/Net.h"

namespace gateway {

// Listens on 127.0.0.1:port (0: an ephemeral port); the bound port in *bound.
port::SocketHandle ListenLoopback(uint16_t port, uint16_t* bound, std::string* error);
// Waits up to timeoutMs for a connection; kInvalidSocket when none came.
// The peer's "address:port" in *peer.
port::SocketHandle AcceptClient(port::SocketHandle listener, uint32_t timeoutMs, std::string* peer);
// Ends both directions so that a thread blocked on the socket wakes up; the
// socket itself stays open until its owner closes it.
void ShutdownBoth(port::SocketHandle s);
// Bounds every blocking send on s.
void SetSendTimeout(port::SocketHandle s, uint32_t ms);
// Makes the next close send a reset instead of an orderly end.
void SetResetOnClose(port::SocketHandle s);
// Writes all bytes (in pieces); false when the link failed or a send timed out.
bool SendAll(port::SocketHandle s, const void* data, size_t length);

}  // namespace gateway
