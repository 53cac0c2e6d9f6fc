// The listening side of TCP on the loopback address, for the gateway
// emulator and the tests (the library itself only connects), and the
// socket options they set on the connections they serve.
#pragma once

#include <cstdint>

#include "port/Net.h"

namespace port {

// Listens on 127.0.0.1:port (0: an ephemeral port); the bound port in
// *bound. kInvalidSocket on failure, with NetLastError telling why.
SocketHandle NetListenLoopback(uint16_t port, int backlog, uint16_t* bound);

// Waits up to timeoutMs for a connection and accepts it, with small frames
// sent at once (TCP_NODELAY). kInvalidSocket when none came or the accept
// failed. The peer's address (network order) and port where given.
SocketHandle NetAccept(SocketHandle listener, uint32_t timeoutMs, uint32_t* peerAddr, uint16_t* peerPort);

// Ends both directions so that a thread blocked on the socket wakes up; the
// socket itself stays open until its owner closes it.
void NetShutdownBoth(SocketHandle s);

// Bounds every blocking send on s to ms milliseconds.
void NetSetSendTimeout(SocketHandle s, uint32_t ms);

// Makes the next close send a reset instead of an orderly end.
void NetSetResetOnClose(SocketHandle s);

// The system's text for a platform error number (at least 1 byte).
void NetErrorText(int error, char* out, int capacity);

}  // namespace port
