/*
 * Serves the connections of an emulated gateway: accepts them, reassembles and judges the client's
 * bytes, and answers. AcceptLoop creates a Session per connection and, unless it is refused, a
 * thread for it; Serve reads there, Consume settles the plain or framed form from the first byte,
 * DrainFrames cuts out frames and HandleFrame passes each to its handler. A handler's false
 * travels back up to Serve and ends the connection, while many deviations are only noted as
 * violations. State shared between connections is guarded by m, with cv telling waiters of
 * changes; writing to one connection is guarded by its sendMutex.
 */
#include "GatewayImpl.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "GatewaySocket.h"
#include "codec/Des.h"

namespace {

// The named fields end at byte 172; the 256 bytes after them are a tail that is expected to be
// zero.
constexpr int kHandshakeRecordSize = 428;
constexpr int kTickMs = 20;  // longest wait of a session on its socket
// Bounds each blocking send to a client that has stopped reading, since the sender holds the
// session's sendMutex meanwhile.
constexpr uint32_t kSendTimeoutMs = 5000;

// Text of a fixed-width record field, up to its first NUL.
std::string FixedText(const uint8_t* p, size_t width) {
  // A field filled to its full width has no NUL, so the width ends the scan: 20 letters in a
  // 20-byte field come back as all 20.
  size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

int32_t ReadLe32(const uint8_t* p) {
  // Built byte by byte because the fields lie at odd offsets such as 82 and 86, and in unsigned so
  // that shifting the top byte is defined. Bytes 01 02 00 00 give 513.
  const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

// Keeps both the raw bytes and the single fields, by value, so the view outlives the frame it came
// from. The copy relies on raw being no larger than PacketHeader.
GatewayFrameHeader ViewHeader(const PacketHeader& h) {
  GatewayFrameHeader v;
  std::memcpy(v.raw, &h, sizeof(v.raw));
  v.type = h.type;
  v.flags = h.flags;
  v.option = h.option;
  v.mark = h.mark;
  v.cipher = h.cipher;
  v.compress = h.compress;
  v.origLen = h.origLen;
  v.storedLen = h.storedLen;
  v.seq = h.seq;
  v.crc = h.crc;
  return v;
}

// Reads the fields at fixed offsets from a copy padded or cut to 428 bytes, while raw keeps the
// payload as it came. A payload of 100 bytes therefore gives empty ip, user and password instead
// of a read past the end, and its padded tail counts as zero; the wrong size is reported by
// HandleHandshake.
GatewayHandshakeRecord ParseRecord(const std::string& payload) {
  GatewayHandshakeRecord r;
  r.raw.assign(payload.begin(), payload.end());
  std::vector<uint8_t> b(r.raw);
  b.resize(kHandshakeRecordSize, 0);
  r.cipher = b[0];
  r.compress = b[1];
  // Both tags keep their full 30 bytes, NULs included, unlike the text fields below, which end at
  // the first NUL.
  r.tag1.assign(reinterpret_cast<const char*>(&b[2]), 30);
  r.tag2.assign(reinterpret_cast<const char*>(&b[32]), 30);
  r.module = FixedText(&b[62], 20);
  r.dllId1 = ReadLe32(&b[82]);
  r.dllId2 = ReadLe32(&b[86]);
  r.mac = FixedText(&b[90], 22);
  r.ip = FixedText(&b[112], 20);
  r.user = FixedText(&b[132], 20);
  r.password = FixedText(&b[152], 20);
  r.bTailZero = std::all_of(b.begin() + 172, b.end(), [](uint8_t c) { return c == 0; });
  return r;
}

}  // namespace

namespace gateway {

// Appends one finished frame behind whatever out already holds, so several can be gathered into a
// single write. sendKey is passed on as writable memory: calls with the same key must not overlap,
// which the session code ensures by holding sendMutex.
void AppendFrame(uint8_t* sendKey, PacketType type, uint8_t cipher, uint8_t compress, uint32_t seq,
                 const std::string& payload, std::vector<uint8_t>& out) {
  // A longer payload would give an origLen that no receiver accepts.
  const size_t maxData = static_cast<size_t>(kMaxOrigLen - 2 - CSComm::GetKeyLength(cipher));
  const size_t dataLen = std::min(payload.size(), maxData);
  const size_t start = out.size();
  // Room for a whole frame buffer is made first and cut back to the built length afterwards. The
  // data pointer is taken after the resize, which may have moved the bytes.
  out.resize(start + kFrameBufferSize);
  int frameLen = 0;
  DesInit(0);
  BuildFrame(sendKey, FrameHeader(type, cipher, compress, seq), reinterpret_cast<const uint8_t*>(payload.data()),
             static_cast<int>(dataLen), out.data() + start, &frameLen);
  out.resize(start + static_cast<size_t>(frameLen));
}

}  // namespace gateway

void CGatewayEmulator::Impl::Event(const std::string& line) {
  if (options.onEvent) options.onEvent(line);
}

// Must be called without m held, because it locks m itself. nViolationsTotal goes on counting when
// old lines are discarded: with a limit of 3, a fourth violation pushes out the first, the list
// holds 3 and the total is 4. The event callback runs after the lock is released, so it may call
// back into code that needs m.
void CGatewayEmulator::Impl::Violation(const Session& s, const std::string& what) {
  const std::string line = "connection " + std::to_string(s.nNumber) + ": " + what;
  {
    std::lock_guard<std::mutex> lock(m);
    // A limit of 0 keeps everything.
    if (options.nRecordLimit > 0 && violations.size() >= options.nRecordLimit) violations.erase(violations.begin());
    violations.push_back(line);
    ++nViolationsTotal;
  }
  cv.notify_all();
  Event("violation: " + line);
}

// Drops the oldest packet at the limit, like Violation does with its lines, and wakes waiters once
// the new one can be seen.
void CGatewayEmulator::Impl::Record(GatewayPacket&& p) {
  {
    std::lock_guard<std::mutex> lock(m);
    if (options.nRecordLimit > 0 && packets.size() >= options.nRecordLimit) packets.pop_front();
    packets.push_back(std::move(p));
  }
  cv.notify_all();
}

// Finds the newest accepted connection that is still open, going backwards because AcceptLoop
// appends in order of arrival. With 1 and 2 accepted and 3 ignored it returns 2. The shared
// pointer keeps the Session valid for the caller even if ReapFinished removes it meanwhile.
std::shared_ptr<Session> CGatewayEmulator::Impl::Current() const {
  std::lock_guard<std::mutex> lock(m);
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    if ((*it)->bOpen && (*it)->policy == GatewayConnectPolicy::kAccept) return *it;
  }
  return nullptr;
}

// change runs with m held, so it must not call anything that locks m again, such as Violation or
// Record. AcceptLoop fills in the entry before the session's thread starts.
void CGatewayEmulator::Impl::UpdateInfo(const Session& s, const std::function<void(GatewayConnectionInfo&)>& change) {
  {
    std::lock_guard<std::mutex> lock(m);
    change(infos[s.nNumber]);
  }
  cv.notify_all();
}

// Building and writing share one lock, so frames leave in the order in which the send key was used
// and bytes of two threads never mix.
bool CGatewayEmulator::Impl::SendPacket(Session& s, PacketType type, uint32_t seq, const std::string& payload) {
  std::lock_guard<std::mutex> lock(s.sendMutex);
  std::vector<uint8_t> frame;
  AppendPacketLocked(s, type, seq, payload, frame);
  return SendAll(s, frame);
}

// The caller must hold s.sendMutex. On a plain connection the payload goes out bare, and type and
// seq are dropped.
void CGatewayEmulator::Impl::AppendPacketLocked(Session& s, PacketType type, uint32_t seq, const std::string& payload,
                                                std::vector<uint8_t>& out) {
  if (s.bPlain) {
    out.insert(out.end(), payload.begin(), payload.end());
    return;
  }
  gateway::AppendFrame(s.sendKey, type, s.cipher, s.compress, seq, payload, out);
}

bool CGatewayEmulator::Impl::SendAll(Session& s, const std::vector<uint8_t>& bytes) {
  return SendAll(s, bytes.data(), bytes.size());
}

// Call with s.sendMutex held: RunSession clears bOpen under that lock before it closes the socket,
// so no write can reach a handle already closed.
bool CGatewayEmulator::Impl::SendAll(Session& s, const uint8_t* data, size_t length) {
  if (!s.bOpen) return false;
  return gateway::SendAll(s.sock, data, length);
}

// Fails on a plain connection, and on a framed one until the handshake has set the cipher and
// compress that the header carries.
bool CGatewayEmulator::Impl::SendOwnHeartbeat(Session& s, uint32_t* seqOut) {
  if (s.bPlain || !s.bKnown) return false;
  std::lock_guard<std::mutex> lock(s.sendMutex);
  const PacketHeader h = HeartbeatHeader(s.cipher, s.compress, s.nOwnHeartbeatSeq++);
  const uint32_t seq = h.seq;  // the header is packed: no references into it
  // Remembered before the write and under the same lock that HandleHeartbeatReply takes, because
  // the session thread may read the reply before this call returns.
  s.heartbeatsSent[seq] = h;
  if (seqOut != nullptr) *seqOut = seq;
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof(h));
  return SendAll(s, bytes);
}

// An empty list admits every protocol; 0 stands for the plain form.
bool CGatewayEmulator::Impl::ProtocolAllowed(int protocol) const {
  if (options.protocols.empty()) return true;
  return std::find(options.protocols.begin(), options.protocols.end(), protocol) != options.protocols.end();
}

// Demands strictly growing numbers within a connection and, if the option is set, a start above
// those of earlier ones. The handshake is checked here too, so the first request must exceed the
// handshake's seq. The last seq is replaced even after a violation, which reports a single step
// back once: of 5, 3, 4 only the 3 is reported.
void CGatewayEmulator::Impl::CheckRequestSeq(Session& s, uint32_t seq) {
  const bool bSessionBad = s.bHaveRequestSeq && seq <= s.nLastRequestSeq;
  if (bSessionBad) {
    Violation(s, "request seq " + std::to_string(seq) + " does not grow (last " + std::to_string(s.nLastRequestSeq) + ")");
  }
  const bool bFirstOnSession = !s.bHaveRequestSeq;
  s.bHaveRequestSeq = true;
  s.nLastRequestSeq = seq;
  // A number already reported for its own connection is left out of the comparison across
  // connections, so it is not reported twice.
  if (!options.bSeqGrowsAcrossConnections || bSessionBad) return;
  bool bGlobalBad = false;
  uint32_t last = 0;
  {
    std::lock_guard<std::mutex> lock(m);
    // Only the first number of a connection is compared: after an earlier connection reached 40, a
    // start at 40 is reported and 41 passes. The verdict is carried out of the block because
    // Violation locks m itself.
    bGlobalBad = bFirstOnSession && bHaveGlobalSeq && seq <= nLastGlobalSeq;
    last = nLastGlobalSeq;
    bHaveGlobalSeq = true;
    // The maximum, so that an older connection still sending low numbers cannot pull the mark
    // down.
    nLastGlobalSeq = std::max(nLastGlobalSeq, seq);
  }
  if (bGlobalBad) {
    Violation(s, "request seq " + std::to_string(seq) + " starts below the last one of an earlier connection (" +
                     std::to_string(last) + ")");
  }
}

// Only reports; the request is handled all the same. A compress of 0 in the header is accepted
// under any protocol, any other value must be the session's.
void CGatewayEmulator::Impl::CheckRequestHeader(Session& s, const PacketHeader& h) {
  if (h.flags != 0x09 || h.option != 0 || h.mark != 1) {
    Violation(s, "type " + std::to_string(h.type) + " header flags/option/mark " + std::to_string(h.flags) + "/" +
                     std::to_string(h.option) + "/" + std::to_string(h.mark) + ", expected 9/0/1");
  }
  if (h.cipher != s.cipher || (h.compress != 0 && h.compress != s.compress)) {
    Violation(s, "header cipher/compress " + std::to_string(h.cipher) + "/" + std::to_string(h.compress) +
                     " do not fit protocol " + std::to_string(s.nProtocol));
  }
}

void CGatewayEmulator::Impl::BodyNotDecoded(Session& s, const PacketHeader& h) {
  Violation(s, "type " + std::to_string(h.type) + " seq " + std::to_string(h.seq) + " cipher " + std::to_string(h.cipher) +
                   " compress " + std::to_string(h.compress) + " origLen " + std::to_string(h.origLen) + " storedLen " +
                   std::to_string(h.storedLen) + ": body does not decode (body CRC, length or key chain)");
}

// Settles the protocol from the client's first frame and answers with a fresh key. The frame is
// recorded before it is judged, so one that does not decode can still be inspected. False, which
// ends the connection, comes back only for such a body or for a protocol not allowed; wrong sizes,
// names or header fields are just violations.
bool CGatewayEmulator::Impl::HandleHandshake(Session& s, const PacketHeader& h, bool decoded, const std::string& payload) {
  GatewayPacket p;
  p.nConnection = s.nNumber;
  p.nType = h.type;
  p.nSeq = h.seq;
  p.header = ViewHeader(h);
  p.bHandshake = true;
  p.bDecoded = decoded;
  if (!decoded) BodyNotDecoded(s, h);
  p.text = payload;
  if (p.bDecoded) p.record = ParseRecord(payload);
  // A copy is handed over, because p.record is still read below.
  Record(GatewayPacket(p));
  if (!p.bDecoded) return false;
  const GatewayHandshakeRecord& r = p.record;
  if (payload.size() != static_cast<size_t>(kHandshakeRecordSize)) {
    Violation(s, "handshake record has " + std::to_string(payload.size()) + " bytes, expected 428");
  }
  if (r.module != "ZRINTER.DLL") Violation(s, "handshake module name \"" + r.module + "\"");
  if (!r.bTailZero) Violation(s, "handshake record bytes 172..427 are not zero");
  if (r.cipher != h.cipher) Violation(s, "handshake record cipher " + std::to_string(r.cipher) + " differs from the header's");
  // The record, not the header, decides the session's cipher and compress; later headers are
  // measured against these values.
  s.cipher = r.cipher;
  s.compress = r.compress;
  s.nProtocol = ProtocolOf(r.cipher, r.compress);
  if (h.compress != 0 && h.compress != s.compress) Violation(s, "handshake header compress differs from the record's");
  if (h.flags != 0x09 || h.option != 0 || h.mark != 1) Violation(s, "handshake header flags/option/mark not 9/0/1");
  UpdateInfo(s, [&](GatewayConnectionInfo& i) { i.nProtocol = s.nProtocol; });
  Event("connection " + std::to_string(s.nNumber) + " protocol " + std::to_string(s.nProtocol) + " user " + r.user);
  if (!ProtocolAllowed(s.nProtocol)) {
    Event("fault: connection " + std::to_string(s.nNumber) + " protocol " + std::to_string(s.nProtocol) + " refused");
    return false;
  }
  CheckRequestSeq(s, h.seq);
  // From here on SendOwnHeartbeat may build headers, as the values it needs are set.
  s.bKnown = true;

  int length;
  int32_t offset;
  bool silent;
  {
    // Settings are copied out so that m is not held while the answer is built and written.
    std::lock_guard<std::mutex> lock(m);
    length = nHandshakeAnswerLength;
    offset = nHandshakeSeqOffset;
    silent = bSilent;
  }
  // Holds at least one byte even for a length of 0 or less. The banner is cut to fit: a length of
  // 10 leaves "ZRInter ga".
  std::string answer(static_cast<size_t>(std::max(length, 1)), '\0');
  const char banner[] = "ZRInter gateway emulator";
  std::memcpy(answer.data(), banner, std::min(sizeof(banner) - 1, answer.size()));
  // kSessionKeySize must not exceed these 32 characters, since the copies below read that many
  // bytes from them.
  std::string freshKey(32, '0');
  {
    // One generator per session thread, so no lock is needed.
    static thread_local std::mt19937 rng{std::random_device{}()};
    const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (char& c : freshKey) c = alphabet[rng() % (sizeof(alphabet) - 1)];
  }
  // An answer too short to reach the end of the key field carries no key, and the same test below
  // then leaves the session on its initial keys.
  if (answer.size() >= kSessionKeyOffset + kSessionKeySize) {
    std::memcpy(answer.data() + kSessionKeyOffset, freshKey.data(), kSessionKeySize);
  }
  // Set even when the gateway stays silent, so the client's next frame is taken as a request and
  // not as a second handshake.
  s.bHandshakeDone = true;
  if (silent) return true;
  {
    std::lock_guard<std::mutex> lock(s.sendMutex);
    std::vector<uint8_t> frame;
    // The sum is unsigned, so a negative offset counts backwards: seq 7 with offset -1 is answered
    // with 6.
    AppendPacketLocked(s, PacketType::kHandshakeAnswer, h.seq + static_cast<uint32_t>(offset), answer, frame);
    // The order matters: the answer that brings the fresh key is built with the old one, and only
    // then are both directions switched. The lock is held throughout, so another sender can use
    // neither a half-copied key nor the new one ahead of the answer.
    if (s.cipher == kCipherSessionKey && answer.size() >= kSessionKeyOffset + kSessionKeySize) {
      std::memcpy(s.sendKey, freshKey.data(), kSessionKeySize);
      std::memcpy(s.recvKey, freshKey.data(), kSessionKeySize);
    }
    WriteLocked(s, frame, GatewayTricklePart::kHandshakeAnswer);
  }
  return true;
}

// Unlike a request, a heartbeat must have mark 0 and exactly the session's compress, and its seq
// grows in a count of its own. The checks run even when no reply will be sent.
void CGatewayEmulator::Impl::HandleClientHeartbeat(Session& s, const PacketHeader& h) {
  if (h.origLen != 0 || h.storedLen != 0) Violation(s, "heartbeat with a body");
  if (h.flags != 0x09 || h.option != 0 || h.mark != 0) Violation(s, "heartbeat flags/option/mark not 9/0/0");
  if (h.cipher != s.cipher || h.compress != s.compress) Violation(s, "heartbeat cipher/compress do not fit the protocol");
  if (s.bHaveClientHeartbeatSeq && h.seq <= s.nLastClientHeartbeatSeq) {
    Violation(s, "heartbeat seq " + std::to_string(h.seq) + " does not grow");
  }
  s.bHaveClientHeartbeatSeq = true;
  s.nLastClientHeartbeatSeq = h.seq;
  bool silent;
  {
    std::lock_guard<std::mutex> lock(m);
    silent = bSilent || bHeartbeatsUnanswered;
  }
  if (silent) return;
  const PacketHeader reply = HeartbeatReplyTo(h);
  {
    // Counted before the write, so that a client that has the reply also sees the count.
    std::lock_guard<std::mutex> g(m);
    ++nHeartbeatsAnswered;
  }
  cv.notify_all();
  // m is free again by now: the write may block on a slow client, and other connections must not
  // wait for it.
  std::lock_guard<std::mutex> lock(s.sendMutex);
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&reply), reinterpret_cast<const uint8_t*>(&reply) + sizeof(reply));
  SendAll(s, bytes);
}

// Matches a reply to the heartbeat remembered under its seq. The entry is erased on the first
// match, so a second reply with the same seq is a violation. The seq is noted in heartbeatReplies
// in either case, and waiters are woken.
void CGatewayEmulator::Impl::HandleHeartbeatReply(Session& s, const PacketHeader& h) {
  const uint32_t seq = h.seq;  // the header is packed: no references into it
  PacketHeader sent{};
  bool known;
  {
    std::lock_guard<std::mutex> lock(s.sendMutex);
    const auto it = s.heartbeatsSent.find(seq);
    known = it != s.heartbeatsSent.end();
    if (known) {
      sent = it->second;
      s.heartbeatsSent.erase(it);
    }
  }
  if (!known) {
    Violation(s, "heartbeat reply with seq " + std::to_string(h.seq) + " answers no heartbeat sent");
  } else {
    // The expected reply is rebuilt from the header that was sent and compared as a whole, so a
    // change in any field shows.
    const PacketHeader expected = HeartbeatReplyTo(sent);
    if (std::memcmp(&expected, &h, sizeof(h)) != 0) Violation(s, "heartbeat reply is not our heartbeat with type 0x82");
  }
  {
    std::lock_guard<std::mutex> lock(m);
    heartbeatReplies.push_back(seq);
  }
  cv.notify_all();
}

// Passes one frame to its handler; false ends the connection. Until the handshake is done no other
// type is let through, and afterwards a second handshake falls to the default case and ends the
// connection as well.
bool CGatewayEmulator::Impl::HandleFrame(Session& s, const PacketHeader& h, bool decoded, const std::string& payload) {
  if (!s.bHandshakeDone) {
    if (h.type != TypeByte(PacketType::kHandshake)) {
      Violation(s, "first frame has type " + std::to_string(h.type) + ", expected the handshake");
      return false;
    }
    return HandleHandshake(s, h, decoded, payload);
  }
  GatewayPacket p;
  p.nConnection = s.nNumber;
  p.nType = h.type;
  p.nSeq = h.seq;
  p.header = ViewHeader(h);
  switch (static_cast<PacketType>(h.type)) {
    case PacketType::kHeartbeat:
      // Set whatever the reader said of the body; HandleClientHeartbeat reports a body that should
      // not be there.
      p.bDecoded = true;
      Record(std::move(p));
      HandleClientHeartbeat(s, h);
      return true;
    case PacketType::kHeartbeatReply:
      p.bDecoded = true;
      Record(std::move(p));
      HandleHeartbeatReply(s, h);
      return true;
    case PacketType::kRequest: {
      CheckRequestHeader(s, h);
      CheckRequestSeq(s, h.seq);
      if (h.storedLen == 0) Violation(s, "request without a body");
      p.bDecoded = decoded;
      if (!decoded) BodyNotDecoded(s, h);
      p.text = payload;
      // Recorded before it is answered, so a client that has the answer finds its request already
      // in the list. p is moved from here, hence payload below.
      Record(std::move(p));
      // A request that does not decode ends the connection, but only after it has been recorded
      // and reported.
      if (!decoded) return false;
      if (payload.find('\0') != std::string::npos) Violation(s, "request text holds a NUL byte");
      // Until the login has been seen, a request is taken as the login whatever its text says.
      if (!s.bLoginSeen) {
        HandleLogin(s, payload, h.seq);
      } else {
        HandleRequest(s, payload, h.seq);
      }
      return true;
    }
    default:
      Record(std::move(p));
      Violation(s, "unexpected frame type " + std::to_string(h.type));
      return false;
  }
}

// Takes frames out until the reader has no complete one left, since one read may bring several
// frames or only a part of one. True means more bytes are needed, false that the connection must
// end.
bool CGatewayEmulator::Impl::DrainFrames(Session& s) {
  for (;;) {
    PacketHeader h;
    int length = 0;
    const CFrameReader::Status status = s.reader.Next(&h, s.payload, &length);
    switch (status) {
      case CFrameReader::Status::kIncomplete:
        s.reader.Compact();
        return true;
      case CFrameReader::Status::kBadHeader:
        Violation(s, "invalid frame header");
        return false;
      case CFrameReader::Status::kTooLong:
        Violation(s, "frame of " + std::to_string(16 + CSComm::GetPadLength(h.cipher, h.storedLen)) +
                         " bytes, longer than any a client sends");
        return false;
      // A bad body still goes on to HandleFrame, with an empty payload, so that its header is
      // recorded before the connection is judged.
      case CFrameReader::Status::kFrame:
      case CFrameReader::Status::kBadBody:
        break;
    }
    const bool decoded = status == CFrameReader::Status::kFrame;
    // A copy, because the next round writes into s.payload again.
    const std::string payload = decoded ? std::string(reinterpret_cast<const char*>(s.payload), static_cast<size_t>(length))
                                        : std::string();
    if (!HandleFrame(s, h, decoded, payload)) return false;
  }
}

// Without framing there is no length to go by, so the bytes of one call are taken as one whole
// request, with seq 0.
void CGatewayEmulator::Impl::HandlePlain(Session& s, const uint8_t* data, int n) {
  const std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  GatewayPacket p;
  p.nConnection = s.nNumber;
  p.bPlain = true;
  p.bDecoded = true;
  p.text = text;
  Record(std::move(p));
  if (!s.bLoginSeen) {
    HandleLogin(s, text, 0);
  } else {
    HandleRequest(s, text, 0);
  }
}

// Decided once, by the first byte: the handshake's type byte means framed, any other means plain.
// A plain connection has no handshake, so the flags that HandleHandshake would set are set here.
void CGatewayEmulator::Impl::DecideForm(Session& s, uint8_t firstByte) {
  s.bFormKnown = true;
  s.bPlain = firstByte != TypeByte(PacketType::kHandshake);
  if (s.bPlain) {
    s.nProtocol = 0;
    UpdateInfo(s, [](GatewayConnectionInfo& i) { i.nProtocol = 0; });
    Event("connection " + std::to_string(s.nNumber) + " protocol 0 (plain)");
    s.bKnown = true;
    s.bHandshakeDone = true;
  }
}

// Does the timed work of a session on its own thread, between reads. The settings are read anew
// each time, so a change also reaches connections already open.
void CGatewayEmulator::Impl::Tick(Session& s) {
  FlushScheduled(s);
  int hbEvery, dropEvery;
  bool silent;
  {
    std::lock_guard<std::mutex> lock(m);
    hbEvery = nHeartbeatEveryMs;
    dropEvery = nDropEveryMs;
    silent = bSilent;
  }
  const auto now = Clock::now();
  if (hbEvery > 0 && !silent && s.bKnown && !s.bPlain && s.bLoginSeen &&
      now - s.lastOwnHeartbeat >= std::chrono::milliseconds(hbEvery)) {
    // Counted from the actual send: with a period of 100 ms, one sent 15 ms late moves the next
    // back by as much, and missed ones are not made up in a burst.
    s.lastOwnHeartbeat = now;
    SendOwnHeartbeat(s, nullptr);
  }
  if (dropEvery > 0 && s.bLoginSeen && now - s.loginTime >= std::chrono::milliseconds(dropEvery)) {
    Drop(s, "dropped " + std::to_string(dropEvery) + " ms after login");
  }
}

// An ignored connection has its bytes read and thrown away, so the client sees an open link that
// never answers. False tells Serve to end the connection.
bool CGatewayEmulator::Impl::Consume(Session& s, const uint8_t* data, size_t n) {
  if (s.policy == GatewayConnectPolicy::kIgnore || n == 0) return true;
  if (!s.bFormKnown) {
    DecideForm(s, data[0]);
    if (s.bPlain && !ProtocolAllowed(0)) {
      Event("fault: connection " + std::to_string(s.nNumber) + " protocol 0 refused");
      return false;
    }
  }
  if (s.bPlain) {
    HandlePlain(s, data, static_cast<int>(n));
    return true;
  }
  // Append may take fewer bytes than offered; draining complete frames then makes room for the
  // rest. If it takes nothing even after a drain, one unfinished frame fills the buffer and can
  // never be completed.
  while (n > 0) {
    const int taken = s.reader.Append(data, static_cast<int>(std::min<size_t>(n, 0x7FFFFFFF)));
    if (taken <= 0) {
      Violation(s, "frame longer than the reassembly buffer");
      return false;
    }
    data += taken;
    n -= static_cast<size_t>(taken);
    if (!DrainFrames(s)) return false;
  }
  return true;
}

bool CGatewayEmulator::Impl::ConsumeHeldReads(Session& s) {
  while (!s.heldReads.empty()) {
    // Moved out and removed before it is handled, so the queue may change while Consume runs.
    // Order of arrival is kept.
    const std::vector<uint8_t> bytes = std::move(s.heldReads.front());
    s.heldReads.pop_front();
    if (!Consume(s, bytes.data(), bytes.size())) return false;
  }
  return true;
}

// Held reads are handled without waiting. Otherwise the wait ends with the tick or the first
// scheduled item, whichever is sooner: due in 7 ms waits 7, due in 300 ms waits 20.
uint32_t CGatewayEmulator::Impl::SocketWaitMs(const Session& s) {
  if (!s.heldReads.empty()) return 0;
  if (s.scheduled.empty()) return kTickMs;
  return static_cast<uint32_t>(std::min<int64_t>(CeilMs(s.scheduled.front().due - Clock::now()), kTickMs));
}

// The bounded wait lets a stop or drop request be noticed even when the client sends nothing. A
// timeout falls through to Tick, while an end of stream or an error leaves the loop. An ignored
// connection gets no Tick, so neither heartbeats nor timed drops happen on it.
void CGatewayEmulator::Impl::Serve(Session& s) {
  std::vector<uint8_t> chunk(kReadChunk);
  while (!bStop && !s.bDropRequested) {
    // What came before the client's close is still handled.
    if (!ConsumeHeldReads(s) || s.bPeerGone) break;
    const int ready = port::NetWaitReadable(s.sock, SocketWaitMs(s));
    if (ready < 0) break;
    if (ready == 1) {
      const int n = port::NetRecv(s.sock, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0 || !Consume(s, chunk.data(), static_cast<size_t>(n))) break;
    }
    if (s.policy == GatewayConnectPolicy::kAccept) Tick(s);
  }
}

// Takes the pointer by value, which keeps the Session alive until its thread is done. Taking
// sendMutex waits for a write in progress, and clearing bOpen stops later ones before the socket
// is closed. bFinished comes last, because ReapFinished joins the thread once it is set.
void CGatewayEmulator::Impl::RunSession(std::shared_ptr<Session> s) {
  Serve(*s);
  {
    std::lock_guard<std::mutex> lock(s->sendMutex);
    s->bOpen = false;
  }
  port::NetClose(s->sock);
  UpdateInfo(*s, [](GatewayConnectionInfo& i) { i.bOpen = false; });
  Event("connection " + std::to_string(s->nNumber) + " closed");
  s->bFinished = true;
}

// A timed policy has no timer; it runs out the next time someone asks, and accepting resumes.
GatewayConnectPolicy CGatewayEmulator::Impl::PolicyNow() {
  std::lock_guard<std::mutex> lock(m);
  if (bPolicyTimed && Clock::now() >= policyUntil) {
    connectPolicy = GatewayConnectPolicy::kAccept;
    bPolicyTimed = false;
  }
  return connectPolicy;
}

void CGatewayEmulator::Impl::ReapFinished() {
  std::vector<std::shared_ptr<Session>> done;
  {
    std::lock_guard<std::mutex> lock(m);
    for (auto it = sessions.begin(); it != sessions.end();) {
      if ((*it)->bFinished) {
        done.push_back(*it);
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside m, so a thread's last moments hold nobody up. done keeps the erased sessions
  // alive until then: destroying a std::thread that is still joinable would end the program.
  for (auto& s : done) {
    if (s->thread.joinable()) s->thread.join();
  }
}

// Brings the listener in line with the policy and tells whether there is one to accept on. Closing
// it leaves accepted connections running and is announced once. If the port cannot be bound again,
// AcceptLoop tries anew after its short sleep.
bool CGatewayEmulator::Impl::KeepListenerFor(GatewayConnectPolicy policy) {
  if (policy == GatewayConnectPolicy::kClosed) {
    if (listener != port::kInvalidSocket) {
      port::NetClose(listener);
      listener = port::kInvalidSocket;
      SetListening(false);
      Event("fault: port " + std::to_string(nPort) + " closed");
    }
    return false;
  }
  if (listener == port::kInvalidSocket) {
    std::string error;
    uint16_t bound = 0;
    listener = gateway::ListenLoopback(nPort, &bound, &error);
    if (listener == port::kInvalidSocket) {
      Event("fault: cannot listen again: " + error);
      return false;
    }
    SetListening(true);
    Event("listening on 127.0.0.1:" + std::to_string(nPort) + " again");
  }
  return true;
}

void CGatewayEmulator::Impl::SetListening(bool on) {
  {
    std::lock_guard<std::mutex> lock(m);
    bListening = on;
  }
  cv.notify_all();
}

void CGatewayEmulator::Impl::AcceptLoop() {
  while (!bStop) {
    if (!KeepListenerFor(PolicyNow())) {
      ReapFinished();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::string peer;
    // The wait is short so that a stop, a changed policy or a finished session is noticed without
    // a new client.
    const SocketHandle c = gateway::AcceptClient(listener, 50, &peer);
    ReapFinished();
    if (c == port::kInvalidSocket) continue;
    auto s = std::make_shared<Session>();
    s->sock = c;
    // Asked again, as the policy may have changed or run out while accept was waiting.
    s->policy = PolicyNow();
    gateway::SetSendTimeout(c, kSendTimeoutMs);
    // Both directions start from the same initial key; the handshake may replace it.
    std::memcpy(s->sendKey, initialKey, sizeof(initialKey));
    std::memcpy(s->recvKey, initialKey, sizeof(initialKey));
    {
      std::lock_guard<std::mutex> lock(m);
      s->nNumber = ++nConnections;
      GatewayConnectionInfo& info = infos[s->nNumber];
      info.nNumber = s->nNumber;
      // A refused connection gets a number and an entry too, but is never shown as open.
      info.bOpen = s->policy != GatewayConnectPolicy::kRefuse;
    }
    cv.notify_all();
    if (s->policy == GatewayConnectPolicy::kRefuse) {
      Event("connection " + std::to_string(s->nNumber) + " from " + peer + " refused");
      s->bOpen = false;
      // Must come before the close it affects. The refused session is never listed and gets no
      // thread, so nothing is left to reap.
      gateway::SetResetOnClose(c);
      port::NetClose(c);
      continue;
    }
    Event("connection " + std::to_string(s->nNumber) + " from " + peer +
          (s->policy == GatewayConnectPolicy::kIgnore ? " (ignored)" : ""));
    {
      // Listed before its thread starts, so Current can already find it when the first frame is
      // handled.
      std::lock_guard<std::mutex> lock(m);
      sessions.push_back(s);
    }
    s->thread = std::thread([this, s] { RunSession(s); });
  }
}
