/*
 * Provides IPv4 TCP client sockets whose waits can be cut short by up to two cancel events, and an
 * event object that stands for a socket's state. Connecting with a limit and waiting to read or
 * write share one poll over the socket and the cancel handles. Failed sends and receives leave
 * their code in errno, which NetLastError returns and NetClassify turns into a kind. NetEvent
 * holds only the selected socket and flags; readiness is asked of the kernel each time, so a
 * caller selects a socket, waits, enumerates and then reads.
 */
#include "port/Net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "port/Backend.h"
#include "port/Seams.h"

namespace port {

bool NetStartup(int* grantedMajor, int* highestMinor) {
  // Linux sockets need no start-up, so the answer is a fixed 2.2 and NetCleanup has nothing to
  // undo.
  if (grantedMajor != nullptr) *grantedMajor = 2;
  if (highestMinor != nullptr) *highestMinor = 2;
  return true;
}

void NetCleanup() {}

// errno belongs to the calling thread and later calls may overwrite it, so ask right after the
// failure.
int NetLastError() { return errno; }

NetErrorKind NetClassify(int error) {
  switch (error) {
    case 0: return NetErrorKind::kNone;
    case EWOULDBLOCK: return NetErrorKind::kWouldBlock;
    case ECONNREFUSED: return NetErrorKind::kConnRefused;
    case ETIMEDOUT: return NetErrorKind::kTimedOut;
    case ENETUNREACH: return NetErrorKind::kNetUnreach;
    case EHOSTUNREACH: return NetErrorKind::kHostUnreach;
    case ECANCELED: return NetErrorKind::kCancelled;
    default: return NetErrorKind::kOther;
  }
}

SocketHandle NetCreateTcp() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return kInvalidSocket;
  // Small frames go out at once rather than waiting for the peer's ack.
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return s;
}

void NetClose(SocketHandle s) {
  if (s != kInvalidSocket) ::close(static_cast<int>(s));
}

uint32_t SystemInetAddr(const char* text) { return static_cast<uint32_t>(::inet_addr(text)); }

// Takes the first IPv4 address found and leaves it in network byte order, the form NetConnect puts
// into the socket address. *addr is untouched on failure.
bool NetResolve(const char* name, uint32_t* addr) {
  if (name == nullptr || name[0] == '\0') return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  *addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(result);
  return true;
}

namespace {

int PollTimeout(uint32_t timeoutMs) {
  // poll takes a signed int, so longer waits are capped at 0x7FFFFFFF ms, about 24.8 days, and
  // kInfinite becomes -1, which waits without limit.
  return timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeoutMs);
}

// Polls the socket for `events` together with the cancel events (an event
// is an eventfd that polls readable while it is signalled; polling takes
// nothing). 1 ready, 0 time-out, -1 failure, kNetWaitCancelled.
int PollWithCancel(SocketHandle s, short events, uint32_t timeoutMs, const NetCancel& cancel) {
  // One slot for the socket, which must stay at index 0, and two for the cancel events.
  pollfd fds[3];
  nfds_t count = 0;
  fds[count++] = pollfd{static_cast<int>(s), events, 0};
  for (Waitable* w : {cancel.pFirst, cancel.pSecond}) {
    if (w != nullptr) fds[count++] = pollfd{static_cast<int>(w->NativeHandle()), POLLIN, 0};
  }
  const int wait = PollTimeout(timeoutMs);
  int n;
  do {
    n = ::poll(fds, count, wait);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (n == 0) return 0;
  // The cancel events are looked at first, so a cancellation wins over a socket that became ready
  // at the same time.
  for (nfds_t i = 1; i < count; ++i) {
    if (fds[i].revents != 0) return kNetWaitCancelled;
  }
  // poll also wakes for errors and hang-ups, so 1 does not promise success; the next call on the
  // socket tells.
  return 1;
}

}  // namespace

// Returns 0 or an errno value, not -1. The address is expected in network byte order, the port in
// host order.
int NetConnect(SocketHandle s, uint32_t addr, uint16_t port, uint32_t timeoutMs, const NetCancel& cancel) {
  if (ShouldFail(FaultOp::kConnect)) return ECONNREFUSED;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  const int fd = static_cast<int>(s);
  // With neither a limit nor a cancel event the plain blocking call is enough.
  if (timeoutMs == kInfinite && cancel.Empty()) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) return 0;
    return errno;
  }
  // Without blocking, connect returns EINPROGRESS at once and the poll can bound the wait. The old
  // flags are put back at the end, whatever the outcome.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      const int n = PollWithCancel(s, POLLOUT, timeoutMs, cancel);
      if (n == 0) {
        error = ETIMEDOUT;
      } else if (n == kNetWaitCancelled) {
        error = ECANCELED;
      } else if (n < 0) {
        error = errno;
      } else {
        // Writable only means that the attempt has ended; SO_ERROR says how, with 0 for a
        // connection made.
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  // Restoring the flags may have changed errno, so it is set again to agree with the returned
  // value.
  errno = error;
  return error;
}

int NetSend(SocketHandle s, const void* data, int length) {
  if (ShouldFail(FaultOp::kSocketWrite)) {
    errno = ECONNRESET;
    return -1;
  }
  // MSG_NOSIGNAL turns a send to a closed connection into EPIPE instead of a SIGPIPE, which by
  // default ends the process. Fewer bytes than asked may be taken, so callers must check the
  // count.
  const ssize_t n = ::send(static_cast<int>(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int>(n);
}

int NetRecv(SocketHandle s, void* data, int length) {
  if (ShouldFail(FaultOp::kSocketRead)) {
    errno = ECONNRESET;
    return -1;
  }
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(s), data, static_cast<size_t>(length), 0);
  } while (n < 0 && errno == EINTR);
  // For a nonzero length, 0 means that the peer has finished sending.
  return n < 0 ? -1 : static_cast<int>(n);
}

int NetWaitReadable(SocketHandle s, uint32_t timeoutMs, const NetCancel& cancel) {
  return PollWithCancel(s, POLLIN, timeoutMs, cancel);
}

int NetWaitWritable(SocketHandle s, uint32_t timeoutMs, const NetCancel& cancel) {
  return PollWithCancel(s, POLLOUT, timeoutMs, cancel);
}

bool NetPeerHasClosed(SocketHandle s) {
  if (s == kInvalidSocket) return false;
  // POLLRDHUP has to be asked for, the other three are reported unasked. The peer's close shows
  // even while received data is still unread.
  pollfd p{static_cast<int>(s), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool NetSetNonBlocking(SocketHandle s, bool nonBlocking) {
  const int fd = static_cast<int>(s);
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

NetEvent::NetEvent() : m_socket(kInvalidSocket), m_handle(-1), m_bForced(false) {}

NetEvent::~NetEvent() = default;

bool NetEvent::Valid() const { return true; }

// Makes the socket non-blocking and remembers it without taking ownership: neither Cancel nor the
// destructor closes it. Cancel puts it back into blocking mode.
bool NetEvent::Select(SocketHandle s, int* error) {
  if (s == kInvalidSocket || !NetSetNonBlocking(s, true)) {
    if (error != nullptr) *error = s == kInvalidSocket ? EBADF : errno;
    return false;
  }
  m_socket = s;
  return true;
}

void NetEvent::Cancel() {
  if (m_socket != kInvalidSocket) NetSetNonBlocking(m_socket, false);
  m_socket = kInvalidSocket;
  m_bForced = false;
}

void NetEvent::Set() { m_bForced = true; }
// poll reports the socket's state itself, level-triggered: nothing to rearm.
void NetEvent::ClearBeforeRead() { m_bForced = false; }
void NetEvent::Reset() { m_bForced = false; }

// Clears the flag set by hand and reports what the socket shows now, without waiting. Nothing
// selected, or nothing to tell, gives an empty result.
NetEvent::Pending NetEvent::Enumerate() {
  Pending pending{false, 0, false, 0};
  m_bForced = false;
  if (m_socket == kInvalidSocket) return pending;
  pollfd p{static_cast<int>(m_socket), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1) return pending;
  if ((p.revents & POLLNVAL) != 0) {  // no longer a socket: the link has ended
    pending.bClose = true;
    return pending;
  }
  if ((p.revents & POLLERR) != 0) {
    // Reading SO_ERROR also clears it, so the code is passed on here in nCloseError.
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(static_cast<int>(m_socket), SOL_SOCKET, SO_ERROR, &error, &length);
    pending.bClose = true;
    pending.nCloseError = error;
  }
  // Data comes before a hang-up, so bytes that arrived ahead of the peer's close are still read;
  // the reader then meets the end as a NetRecv of 0.
  if ((p.revents & POLLIN) != 0) {
    pending.bRead = true;
  } else if ((p.revents & (POLLHUP | POLLRDHUP)) != 0) {
    pending.bClose = true;
  }
  return pending;
}

intptr_t NetEvent::NativeHandle() const { return m_socket; }

// Nothing is consumed, because the state lives in the socket; the waits call this once poll or the
// flag set by hand has shown a signal.
bool NetEvent::TryTake() { return true; }

namespace {

// Data or news of the end waits on s now (a poll of zero time).
bool ReadableNow(SocketHandle s) {
  if (s == kInvalidSocket) return false;
  pollfd p{static_cast<int>(s), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && p.revents != 0;
}

}  // namespace

bool NetEvent::TryTakeFast() { return ReadableNow(m_socket); }

void NetEvent::AllowSpin(bool allow) { m_bSpin.store(allow, std::memory_order_relaxed); }

bool NetEvent::LooksSignalled() const { return m_bForced.load() || ReadableNow(m_socket); }

}  // namespace port
