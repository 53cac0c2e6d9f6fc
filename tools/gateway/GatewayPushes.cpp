/*
 * Writes pushes to the current client, by single calls or from a background thread at a set rate.
 * Seqs come from nPushSeq and numbered texts also take serials from nNextSerial, both under m;
 * CountPushes adds what was written and wakes waiters on cv. The rate loop works out how many
 * pushes are due and hands them to PushBatch, which writes a few frames per turn of the send lock
 * and lets waiting answers go first. Nothing is pushed here before bLoginAnswered is set.
 */
#include "GatewayImpl.h"

#include <algorithm>

namespace {

constexpr int kMaxPushText = 8186;  // longest pushed text the client keeps whole
constexpr auto kPushTick = std::chrono::milliseconds(1);
constexpr auto kPushStopSlice = std::chrono::milliseconds(5);  // a push loop looks for its end this often
constexpr auto kPushLockRetry = std::chrono::microseconds(100);
constexpr auto kPushLockYield = std::chrono::microseconds(500);
constexpr int kMaxPushBatch = 4096;  // pushes due at one tick at most
constexpr int kPushesPerWrite = 8;   // pushes of a batch in one write

}  // namespace

namespace gateway {

std::string NumberedPushText(int function, uint64_t serial, size_t padTo) {
  std::string text = "B|||" + std::to_string(function) + "|" + std::to_string(serial) + "|push";
  // Function 12345 and serial 7 give "B|||12345|7|push", 16 characters, so padTo 20 adds four. The
  // unpadded text is far shorter than kMaxPushText, so the subtraction cannot wrap.
  if (text.size() < padTo) text.append(std::min(padTo, static_cast<size_t>(kMaxPushText)) - text.size(), 'x');
  return CutText(text, kMaxPushText);
}

}  // namespace gateway

void CGatewayEmulator::Impl::StopPushThread() {
  std::lock_guard<std::mutex> lock(pushThreadMutex);
  // Raised before the join, which would otherwise last until the loop had done all its pushes, and
  // lowered afterwards so that the next thread does not stop at once.
  bPushStop = true;
  if (pushThread.joinable()) pushThread.join();
  bPushStop = false;
}

uint64_t CGatewayEmulator::Impl::PushNumbered(int count, int function, bool coalesce, size_t padTo) {
  const auto s = Current();
  // 0 can mean "nothing sent" because serials start at 1.
  if (!s || !s->bLoginAnswered || count < 1) return 0;
  uint64_t first = 0;
  if (coalesce) {
    std::lock_guard<std::mutex> lock(s->sendMutex);
    return WritePushesLocked(*s, count, function, {}, padTo, &first) ? first : 0;
  }
  std::vector<std::pair<uint64_t, uint32_t>> serials;
  {
    std::lock_guard<std::mutex> lock(m);
    first = nNextSerial;
    // The whole run is reserved at once, so it stays consecutive even if another thread pushes
    // meanwhile. Numbers left over after a failed send are not given back, and later pushes skip
    // them.
    for (int i = 0; i < count; ++i) serials.emplace_back(nNextSerial++, ++nPushSeq);
  }
  uint64_t sent = 0;
  for (const auto& [serial, seq] : serials) {
    if (!SendPacket(*s, PacketType::kData, seq, gateway::NumberedPushText(function, serial, padTo))) break;
    ++sent;
  }
  CountPushes(sent);
  // One push sent is enough to return the first serial here, while the coalesced form needs its
  // single write to succeed.
  return sent > 0 ? first : 0;
}

bool CGatewayEmulator::Impl::WritePushesLocked(Session& s, int count, int function, const std::string& text,
                                               size_t padTo, uint64_t* firstSerial) {
  // An empty text is the sign for numbered pushes.
  const bool numbered = text.empty();
  uint64_t first = 0;
  uint32_t firstSeq;
  {
    std::lock_guard<std::mutex> lock(m);
    if (numbered) {
      first = nNextSerial;
      nNextSerial += static_cast<uint64_t>(count);
    }
    // nPushSeq holds the last seq used, nNextSerial the next serial free: from nPushSeq 10, three
    // pushes take 11 to 13.
    firstSeq = nPushSeq + 1;
    nPushSeq += static_cast<uint32_t>(count);
  }
  std::vector<uint8_t> bytes;
  for (int i = 0; i < count; ++i) {
    const uint32_t seq = firstSeq + static_cast<uint32_t>(i);
    if (numbered) {
      AppendPacketLocked(s, PacketType::kData, seq, gateway::NumberedPushText(function, first + static_cast<uint64_t>(i), padTo), bytes);
    } else {
      AppendPacketLocked(s, PacketType::kData, seq, text, bytes);
    }
  }
  // Filled in before the write, so it is set even when the call returns false; a given text yields
  // 0.
  if (firstSerial != nullptr) *firstSerial = first;
  if (!SendAll(s, bytes)) return false;
  CountPushes(static_cast<uint64_t>(count));
  return true;
}

void CGatewayEmulator::Impl::CountPushes(uint64_t count) {
  {
    std::lock_guard<std::mutex> lock(m);
    nPushed += count;
  }
  cv.notify_all();
}

bool CGatewayEmulator::Impl::PushText(const std::string& text) {
  const auto s = Current();
  if (!s || !s->bLoginAnswered) return false;
  uint32_t seq;
  {
    std::lock_guard<std::mutex> lock(m);
    seq = ++nPushSeq;
  }
  // The limit here is kMaxText, above kMaxPushText, so a caller can push a text longer than the
  // client keeps whole.
  if (!SendPacket(*s, PacketType::kData, seq, CutText(text, kMaxText))) return false;
  CountPushes(1);
  return true;
}

bool CGatewayEmulator::Impl::PushLoopStopping() const {
  return bPushStop || bStop;
}

// Takes the send lock for a write of pushes: answers waiting for it go
// first. Another write may hold it long (a trickle, for seconds), so the
// stream tries again and again, looking for its end between the tries:
// yielding at first, as most writes take microseconds, then sleeping.
bool CGatewayEmulator::Impl::LockForPushes(Session& s, std::unique_lock<std::mutex>& lock) {
  // The lock must come in unowned and is held only on true. A blocking lock() would not see the
  // stop flags and could hold up the join in StopPushThread.
  const auto yieldUntil = Clock::now() + kPushLockYield;
  for (;;) {
    if (PushLoopStopping()) return false;
    if (s.nAnswersWaiting.load() == 0 && lock.try_lock()) return true;
    if (Clock::now() < yieldUntil) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(kPushLockRetry);
    }
  }
}

bool CGatewayEmulator::Impl::PushBatch(int count, int function, const std::string& text) {
  const auto s = Current();
  // True without sending: the loop counts these pushes as done, so a client that logs in later
  // gets no backlog.
  if (!s || !s->bLoginAnswered) return true;
  // In writes of a few frames, the send lock let go between them: an answer
  // due meanwhile goes out after at most one write of pushes, as from a
  // gateway that interleaves its streams, not after the whole batch.
  for (int sent = 0; sent < count;) {
    std::unique_lock<std::mutex> lock(s->sendMutex, std::defer_lock);
    if (!LockForPushes(*s, lock)) return false;
    const int chunk = std::min(count - sent, kPushesPerWrite);
    // A failed write gives up the rest of the batch but not the stream, which may find a new
    // client; false is kept for stopping. A batch of 20 is written as 8, 8 and 4.
    if (!WritePushesLocked(*s, chunk, function, text, 0)) return true;
    sent += chunk;
  }
  return true;
}

int64_t CGatewayEmulator::Impl::PushesDue(Clock::duration elapsed, int perSecond) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  // The 1 counts push 0, due at the start: at 3 a second, 1.5 s gives 3 + 1 + 1 = 5. Whole seconds
  // are split off to keep the products small.
  return us / 1000000 * perSecond + us % 1000000 * perSecond / 1000000 + 1;
}

Clock::time_point CGatewayEmulator::Impl::PushDueTime(Clock::time_point start, int64_t k, int perSecond) {
  // Rounded up to match PushesDue: push 4 at 3 a second is due at 1333334 us, where PushesDue
  // gives 5. At 1333333 us it still gives 4, and the loop would wake for nothing.
  const int64_t us = k / perSecond * 1000000 + (k % perSecond * 1000000 + perSecond - 1) / perSecond;
  return start + std::chrono::microseconds(us);
}

void CGatewayEmulator::Impl::PushRateLoop(int perSecond, int maxCount, int function, const std::string& givenText) {
  // PushDueTime divides by perSecond, so it must not be 0.
  perSecond = std::max(perSecond, 1);
  const std::string text = CutText(givenText, kMaxText);
  const auto start = Clock::now();
  auto tick = start;
  int64_t done = 0;
  while (done < maxCount && !PushLoopStopping()) {
    // Counted from the start rather than per tick, so a late wake-up catches up and the rate does
    // not drift.
    const int64_t due = std::min<int64_t>(PushesDue(Clock::now() - start, perSecond), maxCount);
    if (due > done) {
      // What exceeds the cap stays due, since done grows only by the batch.
      const int batch = static_cast<int>(std::min<int64_t>(due - done, kMaxPushBatch));
      if (!PushBatch(batch, function, text)) break;
      done += batch;
    }
    // The later of the two wins: a fast stream gathers its pushes once per tick, while at 10 a
    // second the loop sleeps until the next push, about 100 ms on.
    tick = std::max(tick + kPushTick, PushDueTime(start, done, perSecond));
    while (!PushLoopStopping() && Clock::now() < tick) {
      std::this_thread::sleep_for(std::min<Clock::duration>(tick - Clock::now(), kPushStopSlice));
    }
  }
}

bool CGatewayEmulator::Push(const std::string& text) { return m_pImpl->PushText(text); }

uint64_t CGatewayEmulator::PushNumbered(int count, int function, bool coalesce, size_t padTo) {
  return m_pImpl->PushNumbered(count, function, coalesce, padTo);
}

void CGatewayEmulator::StartPushRate(int perSecond, int maxCount, int function, std::string text) {
  Impl& d = *m_pImpl;
  // Called before the lock is taken, as it locks the same non-recursive mutex. The old thread must
  // be joined first: assigning to a joinable std::thread ends the process.
  d.StopPushThread();
  std::lock_guard<std::mutex> lock(d.pushThreadMutex);
  // The thread refers to the Impl, which must therefore outlive it; the text is its own copy.
  d.pushThread = std::thread([&d, perSecond, maxCount, function, text = std::move(text)] {
    d.PushRateLoop(perSecond, maxCount, function, text);
  });
}

void CGatewayEmulator::StopPushRate() { m_pImpl->StopPushThread(); }

uint64_t CGatewayEmulator::PushedCount() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  return m_pImpl->nPushed;
}

bool CGatewayEmulator::PushEndOfService() {
  m_pImpl->Event("fault: end of service (15007) pushed");
  // Serial 0 is one that numbered pushes do not use. The result is false when no client is logged
  // in, though the event is recorded either way.
  return m_pImpl->PushText("B|||15007|0|service ended");
}
