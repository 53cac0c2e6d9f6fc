#include "support/CmdQueue.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "base/Bytes.h"
#include "base/Text.h"
#include "base/Trace.h"
#include "port/Clock.h"
#include "port/System.h"
#include "support/WorkerThread.h"

namespace {

constexpr int kCapacityLimit = 1024;

// A patient pusher earns this many microseconds of waiting for room per
// microsecond it does not wait: it waits at most nine tenths of its time, so
// a host that fetches slowly still leaves it a tenth to read on. (A host
// that keeps pace costs waits too: each hand-over of room takes a wake-up.)
constexpr int64_t kCreditPerUs = 9;
// Below this much credit (or the whole patience, if smaller) a full queue
// drops at once. Waits are whole milliseconds, at least one.
constexpr int64_t kRoomWaitMinUs = 1000;

// A burst of drops ends after this long without one; a count of drops is
// written at most this often.
constexpr uint32_t kDropBurstGapMs = 1000;
constexpr uint32_t kDropCountEveryMs = 1000;

// The result of a wait that ended on one of the caller's two events.
int CallerEventResult(int position) { return position == 1 ? -1000 : -1001; }

int ClampCapacity(int capacity) { return std::clamp(capacity, -kCapacityLimit, kCapacityLimit); }

int SemaphoreMaximum(int capacity) { return capacity >= 1 ? capacity : kCapacityLimit; }

}  // namespace

CCmdQueue::CCmdQueue(const char* name, int capacity)
    : m_nCapacity(ClampCapacity(capacity)),
      m_nMaximum(SemaphoreMaximum(m_nCapacity)),
      m_nHoldMax(m_nCapacity < 0 ? -m_nCapacity : m_nMaximum),
      m_bCountsRoom(m_nHoldMax == m_nMaximum),
      m_room(m_nMaximum, m_nMaximum),
      m_items(0, m_nMaximum),
      m_ring(new Slot*[m_nMaximum]()),
      m_nHead(0),
      m_nSize(0),
      m_freeRing(new Slot*[m_nMaximum]()),
      m_nDropped(0) {
  CopyText(name, m_szName, sizeof(m_szName));
  m_slots.reserve(static_cast<size_t>(m_nMaximum));
}

CCmdQueue::~CCmdQueue() { WriteDueDropCount(true); }

int CCmdQueue::Wrap(int position) const { return position >= m_nMaximum ? position - m_nMaximum : position; }

CCmdQueue::Slot*& CCmdQueue::At(int position) { return m_ring[Wrap(m_nHead + position)]; }

CCmdQueue::Slot* CCmdQueue::AcquireSlot() {
  if (m_nFreeCount > 0) {
    Slot* slot = m_freeRing[m_nFreeHead];
    m_nFreeHead = Wrap(m_nFreeHead + 1);
    --m_nFreeCount;
    return slot;
  }
  // A new slot only while the queue holds more packages than ever before;
  // afterwards every package reuses a freed one. Slots are not zero-filled.
  Slot* slot = new (std::nothrow) Slot;
  if (slot == nullptr) return nullptr;
  try {
    m_slots.emplace_back(slot);
  } catch (const std::bad_alloc&) {
    delete slot;
    return nullptr;
  }
  return slot;
}

void CCmdQueue::ReleaseSlot(Slot* slot) {
  // At most m_nMaximum slots ever exist, so the ring always has room.
  m_freeRing[Wrap(m_nFreeHead + m_nFreeCount)] = slot;
  ++m_nFreeCount;
}

int CCmdQueue::WaitFor(port::Semaphore& count, port::Waitable* event1, port::Waitable* event2, int timeoutMs,
                       port::Waitable* ready) {
  port::Waitable* const list[4] = {&count, event1, event2, ready};
  const int waited = port::WaitAnyOf(ToPlatformTimeout(timeoutMs), list, 4);
  if (waited == 0) return 0;
  if (waited == 3) return kOtherReady;
  return waited == 1 || waited == 2 ? CallerEventResult(waited) : -2;
}

int CCmdQueue::Push(const void* data, int length, port::Waitable* event1, port::Waitable* event2, int timeoutMs) {
  const Package package{data, length};
  int added = 0;
  return PushMany(&package, 1, event1, event2, timeoutMs, &added);
}

int CCmdQueue::ClampedLength(const Package& package) {
  if (package.data == nullptr || package.length < 0) return 0;
  return package.length > kPackageMax ? kPackageMax : package.length;
}

bool CCmdQueue::PlaceLocked(const Package& package, bool* dropped, bool overwriteWhenFull) {
  Slot* slot = nullptr;
  *dropped = false;
  if ((m_nCapacity < 0 || overwriteWhenFull) && m_nSize >= m_nHoldMax) {
    // Full: the oldest package's slot takes the new bytes.
    slot = At(0);
    m_nHead = Wrap(m_nHead + 1);
    --m_nSize;
    *dropped = true;
  } else {
    slot = AcquireSlot();
    if (slot == nullptr) return false;
  }
  const int length = ClampedLength(package);
  slot->nOffset = 0;
  slot->nLength = length;
  if (length > 0) CopyBytes(slot->data, package.data, static_cast<size_t>(length));
  At(m_nSize) = slot;
  ++m_nSize;
  return true;
}

void CCmdQueue::GiveRoom(int n) {
  if (m_bCountsRoom && n > 0) m_room.Release(n);
}

void CCmdQueue::Published(int placed, int dropped, const DropLines& lines) {
  if (placed > 0) m_items.Release(placed);
  if (dropped > 0) {
    // The room each dropped package's newcomer took is free again.
    GiveRoom(dropped);
    WriteDropLines(lines);
  }
}

CCmdQueue::DropLines CCmdQueue::CountDropsLocked(int dropped) {
  const uint32_t now = port::GetTickCount();
  m_nDropped.fetch_add(dropped, std::memory_order_relaxed);
  int64_t untraced = m_nUntracedDrops.load(std::memory_order_relaxed);
  DropLines lines;
  // Tick differences are taken unsigned: right across the count's wrap.
  if (!m_bInDropBurst || now - m_nLastDropMs >= kDropBurstGapMs) {
    // What the last burst left unwritten goes before the new one's line.
    lines = {untraced, true};
    untraced = dropped - 1;
    m_nLastDropLineMs = now;
    m_bInDropBurst = true;
  } else {
    untraced += dropped;
    if (now - m_nLastDropLineMs >= kDropCountEveryMs) {
      lines.nCount = untraced;
      untraced = 0;
      m_nLastDropLineMs = now;
    }
  }
  m_nLastDropMs = now;
  m_nUntracedDrops.store(untraced, std::memory_order_relaxed);
  return lines;
}

CCmdQueue::DropLines CCmdQueue::DueDropCountLocked(bool atOnce) {
  const int64_t untraced = m_nUntracedDrops.load(std::memory_order_relaxed);
  if (untraced == 0) return {};
  const uint32_t now = port::GetTickCount();
  if (!atOnce && now - m_nLastDropLineMs < kDropCountEveryMs) return {};
  m_nUntracedDrops.store(0, std::memory_order_relaxed);
  m_nLastDropLineMs = now;
  return {untraced, false};
}

void CCmdQueue::WriteDueDropCount(bool atOnce) {
  if (m_nUntracedDrops.load(std::memory_order_relaxed) == 0) return;
  DropLines lines;
  {
    CLockGuard guard(*this);
    lines = DueDropCountLocked(atOnce);
  }
  WriteDropLines(lines);
}

// Traced after the lock: a trace callback may take its time, or call back.
void CCmdQueue::WriteDropLines(const DropLines& lines) const {
  WriteDropCount(lines.nCount);
  if (lines.bBurstBegins) WriteDropCount(1);
}

void CCmdQueue::WriteDropCount(int64_t count) const {
  if (count == 1) {
    ZRI_Trace(0, "Queue[%s] deleted a element.", m_szName);
  } else if (count > 1) {
    ZRI_Trace(0, "Queue[%s] deleted %lld elements.", m_szName, static_cast<long long>(count));
  }
}

int CCmdQueue::PushMany(const Package* packages, int count, port::Waitable* event1, port::Waitable* event2,
                        int timeoutMs, int* added) {
  int done = 0;
  int result = 0;
  bool patient = true;  // this push may still wait for room in overwrite mode
  while (done < count) {
    int group = count - done;
    if (m_bCountsRoom) {
      result = WaitFor(m_room, event1, event2, timeoutMs);
      if (result != 0) break;
      // The first package has its room; those behind it that find room at
      // once go in under the same lock.
      group = 1 + m_room.TryTakeUpTo(count - done - 1);
    }
    for (int i = done; i < done + group; ++i) {
      if (packages[i].length > kPackageMax && packages[i].data != nullptr) {
        ZRI_Trace(0, "Queue[%s] push a package size = %d > %d, truncated length to %d. ", m_szName,
                  packages[i].length, kPackageMax, kPackageMax);
      }
    }
    int placed = 0;
    int dropped = 0;
    DropLines dropLines;
    int fits = group;
    int roomWaitMs = -1;
    uint32_t takes = 0;
    {
      CLockGuard guard(*this);
      if (patient && !m_bCountsRoom && m_nCapacity < 0 && m_nHoldMax - m_nSize < group) {
        roomWaitMs = RoomWaitLocked(group, timeoutMs, &takes);
        if (roomWaitMs >= 0) {
          fits = m_nHoldMax - m_nSize;
        } else {
          patient = false;
        }
      }
      while (placed + dropped < fits) {
        bool drop = false;
        if (!PlaceLocked(packages[done + placed + dropped], &drop)) break;
        ++(drop ? dropped : placed);
      }
      if (placed + dropped < fits && roomWaitMs >= 0) {
        // No slot to be had: the push ends here rather than wait.
        LeaveRoomWaitLocked();
        roomWaitMs = -1;
      }
      if (dropped > 0) dropLines = CountDropsLocked(dropped);
    }
    Published(placed, dropped, dropLines);
    done += placed + dropped;
    const int unplaced = fits - placed - dropped;
    if (unplaced > 0) {
      GiveRoom(unplaced);
      result = -2;
      break;
    }
    if (roomWaitMs >= 0) {
      result = WaitForRoom(roomWaitMs, takes, event1, event2, &patient);
      if (result != 0) break;
    }
  }
  *added = done;
  return result;
}

void CCmdQueue::SetRoomPatience(int maxWaitUs) {
  CLockGuard guard(*this);
  m_nPatienceUs = maxWaitUs > 0 ? maxWaitUs : 0;
  m_nCreditUs = m_nPatienceUs;
  m_nCreditStamp = port::GetRealTickMicros();
}

int CCmdQueue::RoomWaitLocked(int group, int timeoutMs, uint32_t* takes) {
  if (m_nPatienceUs == 0 || timeoutMs == 0 || HeldOffWaitLocked(1) < 0) return -1;
  if (m_bTakerGone && m_nTakes == m_nTakesAtGiveUp) return -1;
  m_bTakerGone = false;
  // The credit grows with the time spent not waiting, up to the longest
  // wait allowed.
  const uint64_t now = port::GetRealTickMicros();
  m_nCreditUs = std::min<int64_t>(m_nPatienceUs, m_nCreditUs + static_cast<int64_t>(now - m_nCreditStamp) * kCreditPerUs);
  m_nCreditStamp = now;
  if (m_nCreditUs < std::min<int64_t>(kRoomWaitMinUs, m_nPatienceUs)) return -1;
  int waitMs = std::max(1, static_cast<int>(m_nCreditUs / 1000));
  if (timeoutMs > 0 && waitMs > timeoutMs) waitMs = timeoutMs;
  // The pusher is woken when room for the group has come, or for half the
  // queue if the group is larger: the taker still has packages to work on
  // while the pusher wakes up. With several waiting, the least demanding
  // sets the mark.
  const int wanted = std::min(group, std::max(1, m_nHoldMax / 2));
  const int wakeSize = m_nHoldMax - wanted;
  m_nRoomWakeSize = m_nRoomWaiters.load() > 0 ? std::max(m_nRoomWakeSize, wakeSize) : wakeSize;
  m_bRoomSignalled = false;
  // Counted before the hold-offs are looked at again, as HoldOffRoomWaits
  // counts itself before it looks for waiters: one of the two sees the other.
  m_nRoomWaiters.fetch_add(1);
  waitMs = HeldOffWaitLocked(waitMs);
  if (waitMs < 0) {
    LeaveRoomWaitLocked();
    return -1;
  }
  *takes = m_nTakes;
  return waitMs;
}

int CCmdQueue::HeldOffWaitLocked(int waitMs) {
  if (m_nRoomHoldOffs.load() == 0) return waitMs;
  const uint32_t holdOff = m_nHoldOffsBegun.load();
  if (holdOff != m_nBudgetHoldOff) {
    m_nBudgetHoldOff = holdOff;
    m_nHeldOffWaitUs = kHeldOffRoomWaitUs;
  }
  return m_nHeldOffWaitUs > 0 ? std::min(waitMs, 1) : -1;
}

void CCmdQueue::LeaveRoomWaitLocked() {
  m_nRoomWaiters.fetch_sub(1);
  // Whoever still waits is woken by the next take that makes room.
  m_bRoomSignalled = false;
}

int CCmdQueue::WaitForRoom(int waitMs, uint32_t takes, port::Waitable* event1, port::Waitable* event2,
                           bool* patient) {
  const uint64_t start = port::GetRealTickMicros();
  port::Waitable* const list[3] = {&m_roomEvent, event1, event2};
  const int waited = port::WaitAnyOf(static_cast<uint32_t>(waitMs), list, 3);
  bool besideTaker = false;
  {
    CLockGuard guard(*this);
    LeaveRoomWaitLocked();
    const uint64_t now = port::GetRealTickMicros();
    m_nCreditUs -= static_cast<int64_t>(now - start);
    m_nCreditStamp = now;
    if (m_nRoomHoldOffs.load() > 0) m_nHeldOffWaitUs -= static_cast<int64_t>(now - start);
    if (waited == 1 || waited == 2) return CallerEventResult(waited);
    if (waited == 0) {
      besideTaker = BesideTakerLocked();
    } else {
      if (waited == port::kWaitTimeout && m_nTakes == takes) {
        m_bTakerGone = true;
        m_nTakesAtGiveUp = m_nTakes;
      }
      *patient = false;
    }
  }
  if (besideTaker) port::MoveToAnotherCpu();
  return 0;
}

bool CCmdQueue::BesideTakerLocked() const {
  return m_nTakerCpu >= 0 && port::UsableCpuCount() >= 2 && port::CurrentCpu() == m_nTakerCpu;
}

bool CCmdQueue::CountTakeLocked() {
  ++m_nTakes;
  m_nTakerCpu = port::CurrentCpu();
  if (m_nRoomWaiters.load() == 0 || m_bRoomSignalled || m_nSize > m_nRoomWakeSize) return false;
  m_bRoomSignalled = true;
  return true;
}

void CCmdQueue::HoldOffRoomWaits() {
  m_nHoldOffsBegun.fetch_add(1);
  m_nRoomHoldOffs.fetch_add(1);
  // A push waiting now wakes up and waits again as the hold-off allows.
  if (m_nRoomWaiters.load() > 0) m_roomEvent.Set();
}

void CCmdQueue::AllowRoomWaits() { m_nRoomHoldOffs.fetch_sub(1); }

int CCmdQueue::Pop(void* buffer, int* length, port::Waitable* event1, port::Waitable* event2, int timeoutMs) {
  WriteDueDropCount(false);
  const int waited = WaitFor(m_items, event1, event2, timeoutMs);
  if (waited != 0) return waited;
  int taken = 0;
  if (!TakeOldest(static_cast<char*>(buffer), &taken)) {
    ZRI_Trace(0, "Queue[%s]取到一个空对象", m_szName);
    return -2;
  }
  if (buffer != nullptr) static_cast<char*>(buffer)[taken] = '\0';
  if (length != nullptr) *length = taken;
  GiveRoom(1);
  return 0;
}

bool CCmdQueue::TakeOldest(char* buffer, int* length) {
  bool wake = false;
  {
    CLockGuard guard(*this);
    if (m_nSize == 0) return false;
    Slot* slot = At(0);
    m_nHead = Wrap(m_nHead + 1);
    --m_nSize;
    const int n = slot->nLength - slot->nOffset;
    if (buffer != nullptr && n > 0) CopyBytes(buffer, slot->data + slot->nOffset, static_cast<size_t>(n));
    *length = n;
    ReleaseSlot(slot);
    wake = CountTakeLocked();
  }
  if (wake) m_roomEvent.Set();
  return true;
}

int CCmdQueue::PopText(char* buffer, int* length, port::Waitable* event1, port::Waitable* event2, int timeoutMs,
                       port::Waitable* ready) {
  WriteDueDropCount(false);
  const int waited = WaitFor(m_items, event1, event2, timeoutMs, ready);
  if (waited != 0) return waited;
  int record = 0;
  bool remainder = false;
  bool wake = false;
  {
    CLockGuard guard(*this);
    if (m_nSize == 0) {
      record = -1;
    } else {
      Slot* slot = At(0);
      const char* bytes = slot->data + slot->nOffset;
      const int available = slot->nLength - slot->nOffset;
      const void* zero = std::memchr(bytes, '\0', static_cast<size_t>(available));
      int consumed = 0;
      if (zero != nullptr) {
        record = static_cast<int>(static_cast<const char*>(zero) - bytes);
        consumed = record + 1;
      } else {
        // A record holds at most kPackageMax - 1 bytes, so that its
        // terminator fits the caller's buffer; the bytes past that stay as
        // the next record.
        record = std::min(available, kPackageMax - 1);
        consumed = record;
      }
      if (buffer != nullptr && record > 0) CopyBytes(buffer, bytes, static_cast<size_t>(record));
      if (available - consumed > 0) {
        slot->nOffset += consumed;
        remainder = true;
      } else {
        m_nHead = Wrap(m_nHead + 1);
        --m_nSize;
        ReleaseSlot(slot);
      }
      wake = CountTakeLocked();
    }
  }
  if (wake) m_roomEvent.Set();
  if (record < 0) {
    ZRI_Trace(0, "Queue[%s]取到一个空对象", m_szName);
    return -2;
  }
  if (buffer != nullptr) buffer[record] = '\0';
  if (length != nullptr) *length = record;
  if (remainder) {
    m_items.Release();
  } else {
    GiveRoom(1);
  }
  return 0;
}

int CCmdQueue::GetCount() {
  CLockGuard guard(*this);
  return m_nSize;
}

void CCmdQueue::Clear() {
  m_nClears.fetch_add(1);
  WriteDueDropCount(true);
  const int n = GetCount();
  if (n <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (WaitFor(m_items, nullptr, nullptr, 0) != 0) continue;
    int ignored = 0;
    if (TakeOldest(nullptr, &ignored)) GiveRoom(1);
  }
  if (GetCount() > 0) ZRI_Trace(0, "Queue[%s] CCmdQueue::Clear() failed.", m_szName);
}

int CCmdQueue::PushDroppingOldest(const void* data, int length) {
  const Package package{data, length};
  int added = 0;
  // Room not counted (an overwrite queue below the room's maximum): a push
  // without waiting drops the oldest by itself.
  if (!m_bCountsRoom) return PushMany(&package, 1, nullptr, nullptr, 0, &added);
  for (;;) {
    if (m_room.TryTakeFast()) {
      bool dropped = false;
      bool placed = false;
      {
        CLockGuard guard(*this);
        placed = PlaceLocked(package, &dropped, false);
      }
      if (!placed) {
        GiveRoom(1);
        return -2;
      }
      Published(1, 0, DropLines{});
      return 0;
    }
    DropLines lines;
    bool replaced = false;
    {
      CLockGuard guard(*this);
      if (m_nSize >= m_nHoldMax) {
        // The newcomer takes the oldest package's place, its room and its
        // count of items: nothing to give back or to announce.
        PlaceLocked(package, &replaced, true);
        lines = CountDropsLocked(1);
      }
    }
    if (replaced) {
      WriteDropLines(lines);
      return 0;
    }
    // A taker has taken a package and not yet given back its room.
    port::SleepMs(0);
  }
}

uint32_t CCmdQueue::GetTakeCount() {
  CLockGuard guard(*this);
  return m_nTakes;
}

int64_t CCmdQueue::GetDroppedCount() const { return m_nDropped.load(std::memory_order_relaxed); }

void CCmdQueue::SetDropBaseline(int64_t count) { m_nDropBaseline.store(count, std::memory_order_relaxed); }

int64_t CCmdQueue::GetDroppedSinceBaseline() const {
  return GetDroppedCount() - m_nDropBaseline.load(std::memory_order_relaxed);
}
