// IPv4 TCP sockets of the platform, with the error numbers mapped to the few
// kinds the library tells apart, and the event selection that lets the
// receive thread wait for a socket and an event at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "port/Sync.h"

namespace port {

using SocketHandle = intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

enum class NetErrorKind { kNone, kWouldBlock, kConnRefused, kTimedOut, kNetUnreach, kHostUnreach, kCancelled, kOther };

// Up to two events that end a socket wait early when either is signalled
// (looked at, never taken), so that a close or stop need not wait for a
// peer that stalls. Either may be null.
struct NetCancel {
  Waitable* pFirst = nullptr;
  Waitable* pSecond = nullptr;
  bool Empty() const { return pFirst == nullptr && pSecond == nullptr; }
};

// The result of a wait below that a cancel event ended.
constexpr int kNetWaitCancelled = 2;

// Start and stop of the socket library (Windows Sockets; always succeed on
// Linux). NetStartup reports the granted and highest versions as major/minor.
bool NetStartup(int* grantedMajor, int* highestMinor);
void NetCleanup();

int NetLastError();  // the platform's error number of the last failed call
NetErrorKind NetClassify(int error);

SocketHandle NetCreateTcp();
void NetClose(SocketHandle s);

// IPv4 address text to an address in network order, read as inet_addr
// reads it ("127.1" and hexadecimal or octal parts count); false when it is
// not an address, and for "255.255.255.255", inet_addr's no-address value.
bool NetParseDotted(const char* text, uint32_t* addr);
// System resolver (IPv4); false when the name has no address.
bool NetResolve(const char* name, uint32_t* addr);
// Address to dotted text (at least 16 bytes).
void NetFormatAddress(uint32_t addr, char* out, int capacity);

// Connects; timeoutMs kInfinite waits as long as the system does. Returns 0 or
// the platform error number (a connect that runs past timeoutMs reports the
// system's timed-out error; one that a cancel event ends, the error that
// NetClassify calls Cancelled).
int NetConnect(SocketHandle s, uint32_t addr, uint16_t port, uint32_t timeoutMs, const NetCancel& cancel = {});

// One send or receive call: bytes moved, or -1 with NetLastError set.
// NetRecv returns 0 when the peer closed.
int NetSend(SocketHandle s, const void* data, int length);
int NetRecv(SocketHandle s, void* data, int length);

// Waits until the socket is readable or has an error: 1 ready, 0 time-out,
// -1 failure, kNetWaitCancelled when a cancel event was signalled (it wins
// over a ready socket).
int NetWaitReadable(SocketHandle s, uint32_t timeoutMs, const NetCancel& cancel = {});
// The same wait for room to send.
int NetWaitWritable(SocketHandle s, uint32_t timeoutMs, const NetCancel& cancel = {});
// Whether the peer has closed or reset the link, also while data it sent
// before is still unread (a look of zero time; false when it cannot tell).
bool NetPeerHasClosed(SocketHandle s);

bool NetSetNonBlocking(SocketHandle s, bool nonBlocking);

// The network events selected on a socket, as one waitable: signalled while
// the socket has data, an error or a closed peer. Selecting puts the socket
// into non-blocking mode.
class NetEvent final : public Waitable {
 public:
  NetEvent();
  ~NetEvent() override;
  bool Valid() const;

  // Selects read and close events of s onto this object; false with the
  // platform error number in *error.
  bool Select(SocketHandle s, int* error);
  void Cancel();
  // Signals the object by hand (the first pass reads what already arrived).
  void Set();
  void Reset();

  struct Pending {
    bool bRead;
    int nReadError;
    bool bClose;
    int nCloseError;
  };
  // Reads and resets the pending events.
  Pending Enumerate();
  // Before a read by a thread that waits on this object beside the one that
  // enumerates it: drops a hand signal and rearms the object (Windows: the
  // events it recorded are kept for the next Enumerate).
  void ClearBeforeRead();

  intptr_t NativeHandle() const override;
  bool TryTake() override;
  bool SignalledByHand() const override { return m_bForced.load(); }
  // Whether the socket has data or news of its end now, so that a wait that
  // lists it first reports it before a later object (Linux: a poll of zero
  // time; Windows: false, its kernel wait reports the first signalled).
  bool TryTakeFast() override;
  // Lets waits spin on the socket (SpinWaitUs) before they sleep, looking
  // with a poll of zero time each turn, or stops them. Where the platform
  // has no such look (Windows) waits never spin on it.
  void AllowSpin(bool allow);
  bool CanSpin() const override { return m_bSpin.load(std::memory_order_relaxed); }
  bool LooksSignalled() const override;
  bool PlatformWaitSeesState() const override { return true; }

 private:
  // Read by the waits of host threads while the receive thread selects or
  // cancels it.
  std::atomic<SocketHandle> m_socket;
  [[maybe_unused]] intptr_t m_handle;  // the platform's event object (Windows); unused on Linux
  std::atomic<bool> m_bForced;
  std::atomic<bool> m_bSpin{false};
  // Events that ClearBeforeRead took from the platform (Windows), for the
  // next Enumerate.
  [[maybe_unused]] Pending m_kept{false, 0, false, 0};  // Windows only
};


}  // namespace port
