/*
 * Makes the emulator misbehave towards its current client: slow writes in slices, silence, cut
 * links and damaged or unparsable bytes. The faults that write take the session's sendMutex first,
 * so their bytes do not land inside another frame, while settings change under m and act on later
 * work. A trickle runs on the session thread with the send lock held, so it must read the socket
 * itself, park what it reads in heldReads and look for its end flags between slices. Drops set
 * bDropRequested and shut the socket down.
 */
#include "GatewayImpl.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "GatewaySocket.h"

namespace {

constexpr int kTrickleSliceMs = 5;  // a trickle looks for its end this often

}  // namespace

CGatewayEmulator::Impl::TrickleStep CGatewayEmulator::Impl::TrickleOf(GatewayTricklePart part) const {
  // The step is copied out under m, so a running trickle keeps its pace when SetTrickle changes
  // the setting.
  std::lock_guard<std::mutex> lock(m);
  return trickles[static_cast<size_t>(part)];
}

bool CGatewayEmulator::Impl::WriteLocked(Session& s, const std::vector<uint8_t>& bytes, GatewayTricklePart part) {
  const TrickleStep step = TrickleOf(part);
  if (step.nBytes == 0) return SendAll(s, bytes);
  return TrickleLocked(s, bytes, step);
}

bool CGatewayEmulator::Impl::TrickleLocked(Session& s, const std::vector<uint8_t>& bytes, TrickleStep step) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Ten bytes with nBytes 4 go out as 4, 4 and 2.
    const size_t n = std::min(step.nBytes, bytes.size() - done);
    if (TrickleEnded(s) || !SendAll(s, bytes.data() + done, n)) return false;
    done += n;
    // No pause follows the last slice, so the send lock is not held longer than needed: those ten
    // bytes pause twice.
    if (done < bytes.size() && !PauseTrickle(s, step.nStepMs)) return false;
  }
  return true;
}

bool CGatewayEmulator::Impl::TrickleEnded(const Session& s) const {
  return bStop || s.bEndTrickle || s.bDropRequested || s.bPeerGone;
}

bool CGatewayEmulator::Impl::PauseTrickle(Session& s, int ms) {
  // The end is fixed once, so reads during the pause do not lengthen it.
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!TrickleEnded(s)) {
    // Rounded up, so 0 means the time has really passed; rounding down would end the pause up to a
    // millisecond early.
    const int64_t left = CeilMs(until - Clock::now());
    if (left == 0) return true;
    // A quiet pause of 12 ms waits about 5, 5 and 2 ms, with the end flags looked at before each
    // wait.
    const int ready = port::NetWaitReadable(s.sock, static_cast<uint32_t>(std::min<int64_t>(left, kTrickleSliceMs)));
    if (ready < 0 || (ready == 1 && !HoldRead(s))) return false;
  }
  return false;
}

bool CGatewayEmulator::Impl::HoldRead(Session& s) {
  std::vector<uint8_t> chunk(kReadChunk);
  const int n = port::NetRecv(s.sock, chunk.data(), static_cast<int>(chunk.size()));
  // An orderly close (0) and an error (negative) end the trickle alike, through the flag that
  // TrickleEnded reads.
  if (n <= 0) {
    s.bPeerGone = true;
    return false;
  }
  // Cut to the bytes received, so each entry stands for exactly one read.
  chunk.resize(static_cast<size_t>(n));
  s.heldReads.push_back(std::move(chunk));
  return true;
}

bool CGatewayEmulator::Impl::Silent() const {
  std::lock_guard<std::mutex> lock(m);
  return bSilent;
}

void CGatewayEmulator::Impl::Drop(Session& s, const std::string& why) {
  if (!s.bOpen) return;
  Event("fault: connection " + std::to_string(s.nNumber) + " " + why);
  // Set before the shutdown, so a thread woken by it already finds the request.
  s.bDropRequested = true;
  gateway::ShutdownBoth(s.sock);
}

void CGatewayEmulator::SetSilent(bool on) {
  {
    std::lock_guard<std::mutex> lock(m_pImpl->m);
    m_pImpl->bSilent = on;
  }
  m_pImpl->Event(on ? "fault: silent" : "fault: silent off");
}

void CGatewayEmulator::SetHeartbeatsUnanswered(bool on) {
  {
    std::lock_guard<std::mutex> lock(m_pImpl->m);
    m_pImpl->bHeartbeatsUnanswered = on;
  }
  m_pImpl->Event(on ? "fault: heartbeats unanswered" : "fault: heartbeats answered again");
}

bool CGatewayEmulator::DropLink() {
  const auto s = m_pImpl->Current();
  if (!s) return false;
  s->bEndTrickle = true;  // a trickle holds the send lock until it ends
  std::lock_guard<std::mutex> lock(s->sendMutex);
  // The connection may have ended while this thread waited for the lock.
  if (!s->bOpen) return false;
  gateway::SetResetOnClose(s->sock);
  m_pImpl->Drop(*s, "link dropped");
  return true;
}

bool CGatewayEmulator::DropMidFrame() {
  const auto s = m_pImpl->Current();
  // Until bKnown is set, the wire form, cipher and compression a frame needs are undecided.
  if (!s || !s->bKnown) return false;
  std::lock_guard<std::mutex> lock(s->sendMutex);
  std::vector<uint8_t> frame;
  m_pImpl->AppendPacketLocked(*s, PacketType::kData, 0, "A|1919750603503|00|cut in the middle of this frame", frame);
  frame.resize(frame.size() / 2);
  const bool sent = m_pImpl->SendAll(*s, frame);
  // Still under the send lock, so no other write can follow the half frame before the shutdown.
  // The drop comes even if the write failed; the result tells only about the write.
  m_pImpl->Drop(*s, "link dropped after half a frame");
  return sent;
}

bool CGatewayEmulator::SendGarbage(size_t bytes) {
  const auto s = m_pImpl->Current();
  // Zero bytes are refused because junk[0] is set below.
  if (!s || bytes == 0) return false;
  std::vector<uint8_t> junk(bytes);
  // Seeded with the size, so the same size gives the same bytes on every run.
  std::mt19937 rng(static_cast<uint32_t>(bytes));
  for (auto& b : junk) b = static_cast<uint8_t>(rng());
  junk[0] = 0xEE;  // no packet type and no 'A' or 'B': never a valid start
  m_pImpl->Event("fault: " + std::to_string(bytes) + " garbage bytes");
  std::lock_guard<std::mutex> lock(s->sendMutex);
  return m_pImpl->SendAll(*s, junk);
}

bool CGatewayEmulator::SendOverlong() {
  const auto s = m_pImpl->Current();
  if (!s) return false;
  PacketHeader h = FrameHeader(PacketType::kData, 0, 0, 0);
  h.origLen = kMaxOrigLen;
  h.storedLen = kMaxStoredLen;
  // The lengths were changed after the header was built, so its CRC is taken again; otherwise the
  // frame would be a CRC fault, not a length fault.
  CSComm::SetHeaderCrc(&h);
  std::vector<uint8_t> bytes(sizeof(h) + kMaxStoredLen, 'A');
  std::memcpy(bytes.data(), &h, sizeof(h));
  m_pImpl->Event("fault: over-long frame of " + std::to_string(bytes.size()) + " bytes");
  std::lock_guard<std::mutex> lock(s->sendMutex);
  return m_pImpl->SendAll(*s, bytes);
}

bool CGatewayEmulator::SendBadCrc(bool inBody) {
  const auto s = m_pImpl->Current();
  // A plain link carries bare text, with no header or CRC to damage.
  if (!s || !s->bKnown || s->bPlain) return false;
  std::lock_guard<std::mutex> lock(s->sendMutex);
  std::vector<uint8_t> frame;
  m_pImpl->AppendPacketLocked(*s, PacketType::kData, 0, "A|1919750603503|00|damaged frame", frame);
  if (inBody) {
    // XOR with a nonzero mask always changes the byte (0x41 becomes 0x1B), so the frame no longer
    // fits the CRC taken when it was built.
    frame[sizeof(PacketHeader) + 3] ^= 0x5A;
  } else {
    frame[14] ^= 0x5A;
  }
  m_pImpl->Event(inBody ? "fault: frame with a bad body CRC" : "fault: frame with a bad header CRC");
  return m_pImpl->SendAll(*s, frame);
}

void CGatewayEmulator::SetDropEvery(int ms) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nDropEveryMs = std::max(ms, 0);
}

void CGatewayEmulator::SetTrickle(GatewayTricklePart part, int bytesPerStep, int stepMs) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  // Zero or fewer bytes per step turns the trickle off, as WriteLocked then writes at once. A part
  // outside the array makes at() throw.
  m_pImpl->trickles.at(static_cast<size_t>(part)) = {static_cast<size_t>(std::max(bytesPerStep, 0)), std::max(stepMs, 0)};
}
