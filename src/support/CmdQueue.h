// The bounded first-in first-out queue of byte packages between the receive
// thread and the host side, blocking or overwrite mode, whose waits also end
// on up to two caller-given events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "port/Sync.h"
#include "support/Lock.h"

// The largest package a queue holds; longer ones are cut to it.
constexpr int kPackageMax = 8192;
// The cache line size assumed for keeping hot fields apart.
constexpr size_t kCacheLine = 64;

class CCmdQueue : public CLock {
 public:
  // Clamps capacity to -1024..1024. 1..1024 blocking with that many places,
  // 0 blocking with 1024, negative overwrite mode holding |capacity|.
  // The name is cut to 19 bytes.
  CCmdQueue(const char* name, int capacity);
  ~CCmdQueue() override;

  // Results: 0 success, -1000 event1 signalled, -1001 event2 signalled,
  // -2 time-out, failed wait or (pops) nothing found. A negative time-out
  // waits without limit.

  // Adds a copy of the first min(length, 8192) bytes (null data or a
  // negative length: an empty package). Blocking mode waits for room.
  int Push(const void* data, int length, port::Waitable* event1, port::Waitable* event2, int timeoutMs);
  // One package of PushMany.
  struct Package {
    const void* data;
    int length;
  };
  // Adds count packages in order, each as Push would, taking the lock once
  // for all that find room at once. *added tells how many went in; a result
  // other than 0 is what the wait for room of the next one gave.
  int PushMany(const Package* packages, int count, port::Waitable* event1, port::Waitable* event2, int timeoutMs,
               int* added);
  // Takes the oldest package into buffer (room for 8193 bytes), sets
  // *length to its size and writes a zero byte behind it.
  int Pop(void* buffer, int* length, port::Waitable* event1, port::Waitable* event2, int timeoutMs);
  // Takes the first zero-terminated record of the oldest package into buffer
  // (room for 8192 bytes); what follows the record's zero byte stays at the
  // head of the queue as the next package. A record holds at most 8191
  // bytes: a package whose first 8191 bytes hold no zero byte gives those
  // 8191 bytes, and its remaining byte stays as the next package.
  // ready: one more object to wait for; kOtherReady when it came first
  // (nothing is taken then).
  int PopText(char* buffer, int* length, port::Waitable* event1, port::Waitable* event2, int timeoutMs,
              port::Waitable* ready = nullptr);
  static constexpr int kOtherReady = -1002;
  int GetCount();
  // A blocking queue that holds as many packages as it takes.
  bool IsFull() { return m_nCapacity > 0 && GetCount() >= m_nCapacity; }
  // Removes every package present when it starts (not atomic).
  void Clear();
  // Clear calls since creation (wraps), counted as each begins: a pusher
  // tells by it whether what it read before is older than a clear.
  uint32_t GetClearCount() const { return m_nClears.load(); }
  // Adds a package without waiting, in either mode: a full queue drops its
  // oldest package for it, counted and traced as overwrite mode's drops
  // are. 0, or -2 when no slot can be had. For a pusher that has waited for
  // room as long as it may.
  int PushDroppingOldest(const void* data, int length);
  // Packages taken by Pop, PopText and Clear since creation (wraps): a
  // pusher tells by it whether anybody takes.
  uint32_t GetTakeCount();
  // Overwrite mode traces its drops at level 0, by bursts. A burst begins
  // with the first drop, or with a drop a second or more after the one
  // before it, and writes "Queue[<name>] deleted a element.", as every drop
  // once did. The burst's later drops are counted, and "Queue[<name>]
  // deleted <n> elements." gives the count since the last drop line:
  // written by the first drop or pop a second or more after that line, and
  // at once by Clear, the destructor and the next burst's first drop. A
  // count of one is written as the one-element line, so the packages
  // dropped are the one-element lines plus the counts of the others; a
  // flood writes about one line a second, and no count is lost. Pushes that
  // drop nothing read no clock; pops read one only while a count waits.
  //
  // Packages dropped by overwrite mode since creation.
  int64_t GetDroppedCount() const;
  // For a count of the caller's own period (since a login, say): the drops
  // after the moment GetDroppedCount gave `count`.
  void SetDropBaseline(int64_t count);
  int64_t GetDroppedSinceBaseline() const;
  // Overwrite mode: while a taker keeps taking, a push that finds the queue
  // full waits for room first, each wait at most the push's time-out and
  // maxWaitUs (in whole milliseconds, at least one), and in the long run at
  // most nine tenths of the pusher's time; it drops the oldest only when
  // that runs out. A wait in which nothing is taken marks the taker gone:
  // later pushes drop at once until it takes again. 0 (the default) drops
  // at once. A pusher woken for room on the processor where the last take
  // ran moves to another one it may run on (port::MoveToAnotherCpu): the
  // wake-up put it beside the taker, where each would wait for the other
  // while another processor may be idle.
  void SetRoomPatience(int maxWaitUs);
  // While at least one hold-off is in force, waits for room are short: for
  // a thread that waits for an answer still behind the pushed packets in
  // the pusher's input. Each hold-off allows kHeldOffRoomWaitUs of waiting
  // in all, in waits of a millisecond at most (a push that waits longer is
  // woken to wait again that much at most), so that a host that keeps
  // fetching loses no packet to a short pause of its fetching thread, and
  // one that fetches slowly or not at all costs an answer little.
  void HoldOffRoomWaits();
  void AllowRoomWaits();
  static constexpr int64_t kHeldOffRoomWaitUs = 1000;

  char m_szName[20];
  int m_nCapacity;

 private:
  struct Slot {
    int nOffset;  // start of the bytes not yet taken (PopText)
    int nLength;  // end of the package's bytes
    char data[kPackageMax];
  };

  int WaitFor(port::Semaphore& count, port::Waitable* event1, port::Waitable* event2, int timeoutMs,
              port::Waitable* ready = nullptr);
  // Removes the oldest package, copying its bytes into buffer when given;
  // false when the queue is empty.
  bool TakeOldest(char* buffer, int* length);
  Slot* AcquireSlot();
  // Under the lock: places one package whose room is taken; false when no
  // slot can be had. *dropped: the oldest package gave its slot.
  // overwriteWhenFull: a full queue of either mode drops its oldest.
  bool PlaceLocked(const Package& package, bool* dropped, bool overwriteWhenFull = false);
  // The drop lines one event calls for: the count of earlier drops still
  // to be written (0: none), then whether a burst begins with its line.
  struct DropLines {
    int64_t nCount = 0;
    bool bBurstBegins = false;
  };
  // Under the lock: counts `dropped` packages that just went.
  DropLines CountDropsLocked(int dropped);
  // Under the lock: the count waiting to be written, if a second has passed
  // since the last drop line, or at once.
  DropLines DueDropCountLocked(bool atOnce);
  // Writes the count waiting, if due (or at once); one load when none waits.
  void WriteDueDropCount(bool atOnce);
  void WriteDropLines(const DropLines& lines) const;
  void WriteDropCount(int64_t count) const;
  // After the lock: wakes takers of `placed` packages, frees the room of
  // `dropped` ones and writes their drop lines.
  void Published(int placed, int dropped, const DropLines& lines);
  int ClampedLength(const Package& package);

  void ReleaseSlot(Slot* slot);
  Slot*& At(int position);
  // A ring position of at most twice the places brought back into range
  // (no division on the hot path).
  int Wrap(int position) const;
  // Gives back the room of n packages, where room is counted.
  void GiveRoom(int n);
  // Under the lock, for a push of `group` packages that finds too little
  // room in an overwrite queue: how many milliseconds to wait for room, or
  // -1 to drop instead. *takes: the taken count the wait starts from.
  int RoomWaitLocked(int group, int timeoutMs, uint32_t* takes);
  // The longest wait the hold-offs leave (waitMs when there are none), -1
  // when the current hold-off has spent its waiting.
  int HeldOffWaitLocked(int waitMs);
  // Waits for a taker's signal of room; 0 when the push goes on (with room
  // or, *patient cleared, dropping), -1000/-1001 for the caller's events.
  int WaitForRoom(int waitMs, uint32_t takes, port::Waitable* event1, port::Waitable* event2, bool* patient);
  // Under the lock: a pusher stops waiting for room.
  void LeaveRoomWaitLocked();
  // Under the lock, for a pusher just woken for room: whether it runs on
  // the processor of the last take.
  bool BesideTakerLocked() const;
  // Under the lock, after a package was taken: true when a waiting pusher
  // is to be woken (by m_roomEvent, after the lock).
  bool CountTakeLocked();

  int m_nMaximum;   // both semaphores' maximum
  int m_nHoldMax;   // packages held before overwrite drops (overwrite mode)
  // Whether pushes take room and pops give it back. An overwrite queue that
  // holds fewer packages than the room count's maximum can never run out of
  // room, so it skips the count: one atomic update of a line the other side
  // also writes, per push and per pop, saved. Only at -1024 (and in blocking
  // mode) does room bound the queue.
  bool m_bCountsRoom;
  // Each count on a cache line of its own, apart from the ring state: a
  // taker that spins on the count of items does not slow down every write
  // the pusher makes under the lock.
  alignas(kCacheLine) port::Semaphore m_room;
  alignas(kCacheLine) port::Semaphore m_items;
  // The packages, oldest first, as a ring of m_nMaximum places.
  alignas(kCacheLine) std::unique_ptr<Slot*[]> m_ring;
  int m_nHead;
  int m_nSize;
  // Room patience (SetRoomPatience), all under the lock.
  int m_nPatienceUs = 0;
  int64_t m_nCreditUs = 0;       // wait time the pushers may still spend
  uint64_t m_nCreditStamp = 0;   // when the credit was last brought up to date
  uint32_t m_nTakes = 0;         // packages taken since creation (wraps)
  int m_nTakerCpu = -1;          // the processor of the last take
  uint32_t m_nTakesAtGiveUp = 0;
  bool m_bTakerGone = false;     // a wait saw no take; stays until m_nTakes moves
  // Pushers waiting for room: changed under the lock, read without it by
  // HoldOffRoomWaits.
  std::atomic<int> m_nRoomWaiters{0};
  int m_nRoomWakeSize = 0;        // a take that leaves at most this many wakes them
  bool m_bRoomSignalled = false;  // m_roomEvent set for the current waiters
  std::atomic<int> m_nRoomHoldOffs{0};
  std::atomic<uint32_t> m_nHoldOffsBegun{0};  // hold-offs ever begun (wraps)
  uint32_t m_nBudgetHoldOff = 0;              // the hold-off m_nHeldOffWaitUs belongs to
  int64_t m_nHeldOffWaitUs = 0;               // held-off waiting left to it
  std::atomic<uint32_t> m_nClears{0};
  // Package storage: every slot ever made.
  std::vector<std::unique_ptr<Slot>> m_slots;
  // Slots free for reuse, the longest free first: a push writes into the
  // slot a taker's core has left alone longest.
  std::unique_ptr<Slot*[]> m_freeRing;
  int m_nFreeHead = 0;
  int m_nFreeCount = 0;
  // Wakes a pusher waiting for room; slept on without spinning, so that the
  // waiting pusher leaves its core to the taker.
  port::Event m_roomEvent{false, false, false};
  // Drop lines, under the lock: the last drop, the last drop line, and
  // whether a burst has begun.
  uint32_t m_nLastDropMs = 0;
  uint32_t m_nLastDropLineMs = 0;
  bool m_bInDropBurst = false;
  // Counted by pushers only, read by anyone: apart from the rest. The
  // untraced drops are written under the lock and read without it by pops.
  alignas(kCacheLine) std::atomic<int64_t> m_nDropped;
  std::atomic<int64_t> m_nUntracedDrops{0};
  std::atomic<int64_t> m_nDropBaseline{0};
};

// Holds off a queue's waits for room for its lifetime (nothing when null).
class CRoomWaitHoldOff {
 public:
  explicit CRoomWaitHoldOff(CCmdQueue* queue) : m_pQueue(queue) {
    if (m_pQueue != nullptr) m_pQueue->HoldOffRoomWaits();
  }
  ~CRoomWaitHoldOff() {
    if (m_pQueue != nullptr) m_pQueue->AllowRoomWaits();
  }
  CRoomWaitHoldOff(const CRoomWaitHoldOff&) = delete;
  CRoomWaitHoldOff& operator=(const CRoomWaitHoldOff&) = delete;

 private:
  CCmdQueue* m_pQueue;
};
