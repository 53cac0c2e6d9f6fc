#include "GatewaySocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace gateway {

port::SocketHandle ListenLoopback(uint16_t port, uint16_t* bound, std::string* error) {
  const port::SocketHandle s = port::NetCreateTcp();
  if (s == port::kInvalidSocket) {
    if (error != nullptr) *error = std::string("socket: ") + std::strerror(errno);
    return port::kInvalidSocket;
  }
  const int fd = static_cast<int>(s);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 16) != 0) {
    if (error != nullptr) *error = std::string("bind/listen 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno);
    port::NetClose(s);
    return port::kInvalidSocket;
  }
  socklen_t length = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  if (bound != nullptr) *bound = ntohs(sa.sin_port);
  return s;
}

port::SocketHandle AcceptClient(port::SocketHandle listener, uint32_t timeoutMs, std::string* peer) {
  if (port::NetWaitReadable(listener, timeoutMs) != 1) return port::kInvalidSocket;
  sockaddr_in sa{};
  socklen_t length = sizeof(sa);
  const int fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC);
  if (fd < 0) return port::kInvalidSocket;
  // Answers go out at once, not held back until the client's previous
  // acknowledgement arrives.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (peer != nullptr) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
    *peer = std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
  }
  return fd;
}

void ShutdownBoth(port::SocketHandle s) {
  if (s != port::kInvalidSocket) ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

void SetSendTimeout(port::SocketHandle s, uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void SetResetOnClose(port::SocketHandle s) {
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
}

bool SendAll(port::SocketHandle s, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const int chunk = length > 0x100000 ? 0x100000 : static_cast<int>(length);
    const int n = port::NetSend(s, p, chunk);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace gateway
