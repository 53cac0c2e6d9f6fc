// Events and semaphores as eventfd objects, so that poll() waits for them,
// for sockets and for any mix of the two.
#include "port/Sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "port/Backend.h"

namespace port {
namespace {

bool ReadCounter(intptr_t fd) {
  eventfd_t value = 0;
  return ::eventfd_read(static_cast<int>(fd), &value) == 0;
}

bool IsReadable(intptr_t fd) {
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

Event::Event(bool manualReset, bool initiallySet, bool spinnable)
    : m_handle(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_bManual(manualReset), m_bSpinnable(spinnable) {
  if (initiallySet) Set();
}

Event::~Event() {
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

bool Event::Valid() const { return m_handle >= 0; }

void Event::Set() {
  m_nSync.fetch_add(1, std::memory_order_release);
  m_bMirror.store(true);
  if (m_handle < 0 || IsReadable(m_handle)) return;
  ::eventfd_write(static_cast<int>(m_handle), 1);
}

void Event::Reset() {
  m_bMirror.store(false);
  if (m_handle >= 0) ReadCounter(m_handle);
}

bool Event::IsSet() const {
  if (m_handle < 0 || !IsReadable(m_handle)) return false;
  m_nSync.load(std::memory_order_acquire);
  return true;
}

intptr_t Event::NativeHandle() const { return m_handle; }

bool Event::TryTake() {
  if (m_bManual) return IsSet();
  if (!ReadCounter(m_handle)) return false;
  m_bMirror.store(false);
  m_nSync.load(std::memory_order_acquire);
  return true;
}

bool Event::TryTakeFast() { return m_bMirror.load() && TryTake(); }

// The eventfd counts wake tokens: Release writes one per unit while someone
// sleeps; a woken waiter reads one and then competes for the count.
Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount)
    : m_handle(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE)),
      m_nMax(maximumCount),
      m_count(0) {
  if (initialCount > 0) Release(initialCount);
}

Semaphore::~Semaphore() {
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

bool Semaphore::Valid() const { return m_handle >= 0; }

bool Semaphore::Release(int32_t n) {
  if (!Valid() || n < 1 || !RaiseCountWithin(m_count, m_nMax, n)) return false;
  if (m_nSleepers.load() > 0) ::eventfd_write(static_cast<int>(m_handle), static_cast<eventfd_t>(n));
  return true;
}

intptr_t Semaphore::NativeHandle() const { return m_handle; }

bool Semaphore::TryTakeFast() {
  int32_t current = m_count.load();
  while (current > 0) {
    if (m_count.compare_exchange_weak(current, current - 1)) return true;
  }
  return false;
}

int32_t Semaphore::TryTakeUpTo(int32_t n) {
  int32_t current = m_count.load();
  while (current > 0 && n > 0) {
    const int32_t taken = current < n ? current : n;
    if (m_count.compare_exchange_weak(current, current - taken)) return taken;
  }
  return 0;
}

bool Semaphore::TryTake() {
  ReadCounter(m_handle);  // the wake token, if one is there
  return TryTakeFast();
}

namespace {

// poll() takes a signed time-out: -1 waits without limit.
int PollTimeout(uint32_t waitMs) {
  return waitMs == kInfinite ? -1 : static_cast<int>(waitMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : waitMs);
}

// Counts the waiter among the sleepers of every object for its lifetime, so
// that what is released meanwhile writes a wake token it can poll for.
class CountedAsSleeper {
 public:
  explicit CountedAsSleeper(const WaitList& list) : m_list(list) {
    for (int i = 0; i < m_list.count; ++i) m_list.objects[i]->BeginSleep();
  }
  ~CountedAsSleeper() {
    for (int i = 0; i < m_list.count; ++i) m_list.objects[i]->EndSleep();
  }
  CountedAsSleeper(const CountedAsSleeper&) = delete;
  CountedAsSleeper& operator=(const CountedAsSleeper&) = delete;

 private:
  const WaitList& m_list;
};

}  // namespace

namespace {

// Whether every object whose state only the system knows (a socket) stands
// behind all those that keep theirs in memory.
bool SocketsLast(const WaitList& list) {
  bool socketSeen = false;
  for (int i = 0; i < list.count; ++i) {
    if (list.objects[i]->PlatformWaitSeesState()) {
      socketSeen = true;
    } else if (socketSeen) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The objects keep their state in memory: what is signalled there is taken
// before any system call. When the sockets of the list stand last, they are
// not looked at: the poll of the wait sees them by itself, returns at once
// when one is ready and reports them in list order, and a look of zero time
// first would cost a system call on every wait that sleeps (a host thread's
// first wait for its answer after the send). A socket listed before an
// object in memory is looked at first, so that the list's order decides.
int TakeBeforeWaiting(const WaitList& list) {
  if (!SocketsLast(list)) return TakeWithoutSleeping(list);
  for (int i = 0; i < list.count; ++i) {
    Waitable* object = list.objects[i];
    if (object->SignalledByHand() && object->TryTake()) return list.places[i];
    if (object->PlatformWaitSeesState()) return kNothingTaken;
    if (object->TryTakeFast()) return list.places[i];
  }
  return kNothingTaken;
}

namespace {

// What was released in memory before the sleepers were counted; an object
// whose state the poll sees by itself is left to the poll (one system call
// fewer for every wait on a socket).
int TakeReleasedBeforeCounting(const WaitList& list) {
  for (int i = 0; i < list.count; ++i) {
    Waitable* object = list.objects[i];
    if (object->SignalledByHand() && object->TryTake()) return list.places[i];
    if (!object->PlatformWaitSeesState() && object->TryTakeFast()) return list.places[i];
  }
  return kNothingTaken;
}

}  // namespace

int SleepUntilSignalled(const WaitList& list, uint32_t waitMs) {
  pollfd fds[kWaitListMax];
  for (int i = 0; i < list.count; ++i) fds[i] = pollfd{static_cast<int>(list.objects[i]->NativeHandle()), POLLIN, 0};
  int taken = kNothingTaken;
  int ready = 0;
  int pollError = 0;
  {
    const CountedAsSleeper sleeping(list);
    // Whatever was released before the sleepers were counted is taken here.
    taken = TakeReleasedBeforeCounting(list);
    if (taken == kNothingTaken) {
      ready = ::poll(fds, static_cast<nfds_t>(list.count), PollTimeout(waitMs));
      if (ready < 0) pollError = errno;
    }
  }
  if (taken != kNothingTaken) return taken;
  if (ready < 0) return pollError == EINTR ? kNothingTaken : kWaitFailed;
  if (ready == 0) return kWaitTimeout;
  for (int i = 0; i < list.count; ++i) {
    if (fds[i].revents != 0 && list.objects[i]->TryTake()) return list.places[i];
  }
  return kNothingTaken;  // another waiter took what woke this one
}

}  // namespace port
