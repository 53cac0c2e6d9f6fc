/*
 * Provides the listening side of TCP on the loopback address, plus a few socket settings and error
 * texts. A caller listens, accepts with a time limit and closes both sockets itself. Accepted
 * sockets send small frames without delay, like those made by NetCreateTcp.
 */
#include "port/NetServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace port {

SocketHandle NetListenLoopback(uint16_t port, int backlog, uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return kInvalidSocket;
  // Lets the port be bound again while connections of an earlier listener are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, backlog) != 0) {
    // close may change errno, so the cause is kept for the caller to read.
    const int error = errno;
    ::close(fd);
    errno = error;
    return kInvalidSocket;
  }
  // For port 0 the kernel picks a free one; only getsockname tells which.
  socklen_t length = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  if (bound != nullptr) *bound = ntohs(sa.sin_port);
  return fd;
}

SocketHandle NetAccept(SocketHandle listener, uint32_t timeoutMs, uint32_t* peerAddr, uint16_t* peerPort) {
  // A time-out and a failed wait both end here as kInvalidSocket.
  if (NetWaitReadable(listener, timeoutMs) != 1) return kInvalidSocket;
  sockaddr_in sa{};
  socklen_t length = sizeof(sa);
  const int fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC);
  if (fd < 0) return kInvalidSocket;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (peerAddr != nullptr) *peerAddr = sa.sin_addr.s_addr;
  if (peerPort != nullptr) *peerPort = ntohs(sa.sin_port);
  return fd;
}

// Ends both directions but keeps the descriptor, which still has to be closed.
void NetShutdownBoth(SocketHandle s) {
  if (s != kInvalidSocket) ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

void NetSetSendTimeout(SocketHandle s, uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  // The rest goes into microseconds: 1500 ms gives 1 s and 500000 us. Zero means no limit.
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void NetSetResetOnClose(SocketHandle s) {
  linger lg{};
  lg.l_onoff = 1;
  // A linger time of zero makes close discard unsent data and reset the connection.
  lg.l_linger = 0;
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
}

void NetErrorText(int error, char* out, int capacity) {
  if (out == nullptr || capacity < 1) return;
  std::snprintf(out, static_cast<size_t>(capacity), "%s", std::strerror(error));
}

}  // namespace port
