/*
 * Thin wrappers over the port layer's sockets: listening and accepting also turn error codes and
 * addresses into text, SendAll repeats partial sends, and the others pass straight through.
 */
#include "GatewaySocket.h"

#include "port/NetServer.h"

namespace gateway {

port::SocketHandle ListenLoopback(uint16_t port, uint16_t* bound, std::string* error) {
  const port::SocketHandle s = port::NetListenLoopback(port, 16, bound);
  if (s == port::kInvalidSocket && error != nullptr) {
    char text[256];
    port::NetErrorText(port::NetLastError(), text, sizeof(text));
    *error = "bind/listen 127.0.0.1:" + std::to_string(port) + ": " + text;
  }
  return s;
}

port::SocketHandle AcceptClient(port::SocketHandle listener, uint32_t timeoutMs, std::string* peer) {
  uint32_t address = 0;
  uint16_t peerPort = 0;
  const port::SocketHandle s = port::NetAccept(listener, timeoutMs, &address, &peerPort);
  if (s != port::kInvalidSocket && peer != nullptr) {
    char text[32];
    port::NetFormatAddress(address, text, sizeof(text));
    *peer = std::string(text) + ":" + std::to_string(peerPort);
  }
  return s;
}

void ShutdownBoth(port::SocketHandle s) { port::NetShutdownBoth(s); }

void SetSendTimeout(port::SocketHandle s, uint32_t ms) { port::NetSetSendTimeout(s, ms); }

void SetResetOnClose(port::SocketHandle s) { port::NetSetResetOnClose(s); }

bool SendAll(port::SocketHandle s, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // Pieces of at most 1 MiB keep the count within an int: 2,500,000 bytes go as 1,048,576 twice
    // and then 402,848, if each send takes its whole piece.
    const int chunk = length > 0x100000 ? 0x100000 : static_cast<int>(length);
    const int n = port::NetSend(s, p, chunk);
    // The peer may already have part of the data, and the caller is not told how much.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace gateway
