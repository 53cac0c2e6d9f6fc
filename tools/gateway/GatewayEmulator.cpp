#include "GatewayEmulator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "GatewaySocket.h"
#include "base/KeyFold.h"
#include "base/Text.h"
#include "codec/Des.h"
#include "codec/PacketCodec.h"
#include "connection/FieldList.h"

namespace {

using Clock = std::chrono::steady_clock;
using port::SocketHandle;

constexpr int kHandshakeRecordSize = 428;
constexpr int kDefaultHandshakeAnswer = 66;
constexpr int kMaxText = 8191;      // longest packet text a client buffer takes
constexpr int kMaxPushText = 8186;  // longest pushed text the client keeps whole
constexpr int kReadChunk = 8192;
constexpr int kTickMs = 20;              // longest wait of a session on its socket
constexpr uint32_t kSendTimeoutMs = 5000;
constexpr int kMaxAnswerRepeats = 1000;   // bound of SetAnswerParts and SetAnswerCopies
constexpr int kTrickleSliceMs = 5;        // a trickle looks for its end this often
constexpr auto kPushTick = std::chrono::milliseconds(1);
constexpr auto kPushStopSlice = std::chrono::milliseconds(5);  // a push loop looks for its end this often
constexpr auto kPushLockRetry = std::chrono::microseconds(100);
constexpr int kMaxPushBatch = 4096;       // pushes in one write at most
const char kWildcard1[] = "1919750603503";
const char kWildcard2[] = "00";

std::string Field(const CSList& list, int index) { return list.GetBuff(index); }

std::string Trimmed(std::string s) {
  const char* blanks = " \t\r\n";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Text of a fixed-width record field, up to its first NUL.
std::string FixedText(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

int32_t ReadLe32(const uint8_t* p) {
  const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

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

GatewayHandshakeRecord ParseRecord(const std::string& payload) {
  GatewayHandshakeRecord r;
  r.raw.assign(payload.begin(), payload.end());
  std::vector<uint8_t> b(r.raw);
  b.resize(kHandshakeRecordSize, 0);
  r.cipher = b[0];
  r.compress = b[1];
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

bool IsLoginFunction(int f) { return f == 6011 || f == 5501 || f == 61; }

int ProtocolOf(int cipher, int compress) { return 1000 + cipher + 256 * compress; }

// Replaces every "{N}" in the template by field N of the request.
std::string Expand(const std::string& tmpl, const CSList& request) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{') {
      const size_t close = tmpl.find('}', i + 1);
      if (close != std::string::npos && close > i + 1 && close - i <= 5 &&
          std::all_of(tmpl.begin() + static_cast<long>(i) + 1, tmpl.begin() + static_cast<long>(close),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        out += Field(request, std::stoi(tmpl.substr(i + 1, close - i - 1)));
        i = close;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

std::string CutText(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

// Whole milliseconds that cover d (0 for a time already past).
int64_t CeilMs(Clock::duration d) {
  return d <= Clock::duration::zero() ? 0 : std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

}  // namespace

namespace gateway {

// One accepted connection.
struct Session {
  int nNumber = 0;
  SocketHandle sock = port::kInvalidSocket;
  std::thread thread;
  std::atomic<bool> bOpen{true};
  std::atomic<bool> bFinished{false};
  std::atomic<bool> bDropRequested{false};
  GatewayConnectPolicy policy = GatewayConnectPolicy::Accept;

  // Set by the session thread before the first answer; read by senders.
  std::atomic<bool> bKnown{false};  // form and protocol known
  // Set once the login answer is written: pushes wait for it, since the
  // client reads the login answer as the next frame after its login.
  std::atomic<bool> bLoginAnswered{false};
  bool bPlain = false;
  int nProtocol = -1;
  uint8_t cipher = 0;
  uint8_t compress = 0;

  std::mutex sendMutex;  // one write at a time; guards sendKey, heartbeats sent
  // Set by DropLink before it takes the send lock: a running trickle ends.
  std::atomic<bool> bEndTrickle{false};
  uint8_t sendKey[kKeySlotSize] = {};
  uint8_t recvKey[kKeySlotSize] = {};
  uint32_t nOwnHeartbeatSeq = 1;
  std::map<uint32_t, PacketHeader> heartbeatsSent;

  // Session thread only.
  bool bFormKnown = false;  // bare text or framed decided
  bool bPeerGone = false;   // a trickle saw the client's close
  // Read while a trickle ran; handled, one read each, once it is over.
  std::deque<std::vector<uint8_t>> heldReads;
  bool bHandshakeDone = false;
  bool bLoginSeen = false;
  bool bHaveClientHeartbeatSeq = false;
  uint32_t nLastClientHeartbeatSeq = 0;
  bool bHaveRequestSeq = false;
  uint32_t nLastRequestSeq = 0;
  Clock::time_point loginTime{};
  Clock::time_point lastOwnHeartbeat{};
  // The answers to one packet, written together once due.
  struct Scheduled {
    Clock::time_point due;
    uint32_t nSeq;
    std::vector<std::string> texts;
    bool bLoginAnswer;
  };
  std::deque<Scheduled> scheduled;
  std::vector<uint8_t> inbox;
};

std::string NumberedPushText(int function, uint64_t serial, size_t padTo) {
  std::string text = "B|||" + std::to_string(function) + "|" + std::to_string(serial) + "|push";
  if (text.size() < padTo) text.append(std::min(padTo, static_cast<size_t>(kMaxPushText)) - text.size(), 'x');
  return CutText(text, kMaxPushText);
}

void AppendFrame(uint8_t* sendKey, uint8_t type, uint8_t cipher, uint8_t compress, uint32_t seq,
                 const std::string& payload, std::vector<uint8_t>& out) {
  PacketHeader h{};
  h.type = type;
  h.flags = 0x09;
  h.option = 0;
  h.mark = 1;
  h.cipher = cipher;
  h.compress = compress;
  h.seq = seq;
  // A longer payload would give an origLen that no receiver accepts.
  const size_t maxData = static_cast<size_t>(kMaxOrigLen - 2 - CSComm::GetKeyLength(cipher));
  const size_t dataLen = std::min(payload.size(), maxData);
  std::vector<uint8_t> frame(dataLen + 64);
  int frameLen = 0;
  DesInit(0);
  CSComm::Encode(sendKey, reinterpret_cast<const uint8_t*>(payload.data()), static_cast<int>(dataLen), &h,
                 frame.data(), &frameLen);
  out.insert(out.end(), frame.begin(), frame.begin() + frameLen);
}

}  // namespace gateway

using gateway::Session;

struct CGatewayEmulator::Impl {
  bool bNetStarted = false;  // the socket library is started while listening
  explicit Impl(GatewayOptions o) : options(std::move(o)) {
    users = options.users;
    answers = options.answers;
    defaultAnswer = options.defaultAnswer;
    nHeartbeatEveryMs = options.nHeartbeatEveryMs;
    nDropEveryMs = options.nDropEveryMs;
  }

  GatewayOptions options;
  mutable std::mutex m;
  mutable std::condition_variable cv;

  // Settings (under m).
  std::map<std::string, std::string> users;
  std::map<int, std::string> answers;
  std::string defaultAnswer;
  GatewayLoginMode loginMode = GatewayLoginMode::Check;
  bool bLoginSeqZero = false;
  int nLoginDelayMs = 0;
  std::string loginAccepted = "OK";
  std::string loginRejected = "ERROR";
  int nHandshakeAnswerLength = kDefaultHandshakeAnswer;
  int32_t nHandshakeSeqOffset = 0;
  GatewayAnswerMode answerMode = GatewayAnswerMode::Normal;
  int nAnswerDelayMinMs = 0;
  int nAnswerDelayMaxMs = 0;
  std::mt19937 answerDelayRng;
  int nNonMatchingBefore = 0;
  int nAnswerParts = 1;
  int nAnswerCopies = 1;
  struct TrickleStep {
    size_t nBytes = 0;  // 0: written at once
    int nStepMs = 0;
  };
  std::array<TrickleStep, 3> trickles{};  // by GatewayTricklePart
  int nHeartbeatEveryMs = 0;
  int nDropEveryMs = 0;
  bool bSilent = false;
  GatewayConnectPolicy connectPolicy = GatewayConnectPolicy::Accept;
  bool bPolicyTimed = false;
  Clock::time_point policyUntil{};

  // Records (under m).
  std::vector<GatewayPacket> packets;
  std::vector<std::string> violations;
  uint64_t nViolationsTotal = 0;
  std::vector<uint32_t> heartbeatReplies;
  int nConnections = 0;
  int nLogins = 0;
  int nRequests = 0;
  int nHeartbeatsAnswered = 0;
  uint64_t nPushed = 0;
  uint64_t nNextSerial = 1;
  uint32_t nPushSeq = 0;
  bool bHaveGlobalSeq = false;
  uint32_t nLastGlobalSeq = 0;
  std::vector<std::shared_ptr<Session>> sessions;
  std::map<int, GatewayConnectionInfo> infos;

  // Threads.
  std::atomic<bool> bStop{false};
  SocketHandle listener = port::kInvalidSocket;  // accept thread's, once started
  bool bRunning = false;
  bool bListening = false;  // under m
  uint16_t nPort = 0;
  std::thread acceptThread;
  std::thread pushThread;
  std::atomic<bool> bPushStop{false};
  std::mutex pushThreadMutex;
  uint8_t initialKey[kFoldedKeySize] = {};

  // ---- helpers ----
  void Event(const std::string& line) {
    if (options.onEvent) options.onEvent(line);
  }

  void Violation(const Session& s, const std::string& what) {
    const std::string line = "connection " + std::to_string(s.nNumber) + ": " + what;
    {
      std::lock_guard<std::mutex> lock(m);
      if (options.nRecordLimit > 0 && violations.size() >= options.nRecordLimit) violations.erase(violations.begin());
      violations.push_back(line);
      ++nViolationsTotal;
    }
    cv.notify_all();
    Event("violation: " + line);
  }

  void Record(GatewayPacket p) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (options.nRecordLimit > 0 && packets.size() >= options.nRecordLimit) packets.erase(packets.begin());
      packets.push_back(std::move(p));
    }
    cv.notify_all();
  }

  template <class Pred>
  bool WaitUntil(int timeoutMs, Pred pred) const {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), pred);
  }

  std::shared_ptr<Session> Current() const {
    std::lock_guard<std::mutex> lock(m);
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if ((*it)->bOpen && (*it)->policy == GatewayConnectPolicy::Accept) return *it;
    }
    return nullptr;
  }

  void UpdateInfo(const Session& s, const std::function<void(GatewayConnectionInfo&)>& change) {
    {
      std::lock_guard<std::mutex> lock(m);
      change(infos[s.nNumber]);
    }
    cv.notify_all();
  }

  // ---- sending ----

  // Encodes and writes one frame (or the bare text on plain links).
  bool SendPacket(Session& s, int type, uint32_t seq, const std::string& payload) {
    std::lock_guard<std::mutex> lock(s.sendMutex);
    std::vector<uint8_t> frame;
    AppendPacketLocked(s, type, seq, payload, frame);
    return SendAll(s, frame);
  }

  void AppendPacketLocked(Session& s, int type, uint32_t seq, const std::string& payload,
                          std::vector<uint8_t>& out) {
    if (s.bPlain) {
      out.insert(out.end(), payload.begin(), payload.end());
      return;
    }
    gateway::AppendFrame(s.sendKey, static_cast<uint8_t>(type), s.cipher, s.compress, seq, payload, out);
  }

  bool SendAll(Session& s, const std::vector<uint8_t>& bytes) { return SendAll(s, bytes.data(), bytes.size()); }

  bool SendAll(Session& s, const uint8_t* data, size_t length) {
    if (!s.bOpen) return false;
    return gateway::SendAll(s.sock, data, length);
  }

  TrickleStep TrickleOf(GatewayTricklePart part) const {
    std::lock_guard<std::mutex> lock(m);
    return trickles[static_cast<size_t>(part)];
  }

  // Writes bytes of that part under the send lock: at once, or trickled.
  // Only the session thread writes trickled parts: a trickle reads the socket.
  bool WriteLocked(Session& s, const std::vector<uint8_t>& bytes, GatewayTricklePart part) {
    const TrickleStep step = TrickleOf(part);
    if (step.nBytes == 0) return SendAll(s, bytes);
    return TrickleLocked(s, bytes, step);
  }

  // Writes bytes step.nBytes at a time, step.nStepMs apart; false when the
  // trickle was ended or a write failed.
  bool TrickleLocked(Session& s, const std::vector<uint8_t>& bytes, TrickleStep step) {
    size_t done = 0;
    while (done < bytes.size()) {
      const size_t n = std::min(step.nBytes, bytes.size() - done);
      if (TrickleEnded(s) || !SendAll(s, bytes.data() + done, n)) return false;
      done += n;
      if (done < bytes.size() && !PauseTrickle(s, step.nStepMs)) return false;
    }
    return true;
  }

  bool TrickleEnded(const Session& s) const { return bStop || s.bEndTrickle || s.bDropRequested || s.bPeerGone; }

  // Waits ms between two steps of a trickle, in short slices, keeping what
  // the client sends meanwhile; false when the trickle is to end.
  bool PauseTrickle(Session& s, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!TrickleEnded(s)) {
      const int64_t left = CeilMs(until - Clock::now());
      if (left == 0) return true;
      const int ready = port::NetWaitReadable(s.sock, static_cast<uint32_t>(std::min<int64_t>(left, kTrickleSliceMs)));
      if (ready < 0 || (ready == 1 && !HoldRead(s))) return false;
    }
    return false;
  }

  // Reads what the client sent while a trickle runs and keeps it for later;
  // false when the client has closed its end or the link failed.
  bool HoldRead(Session& s) {
    std::vector<uint8_t> chunk(kReadChunk);
    const int n = port::NetRecv(s.sock, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) {
      s.bPeerGone = true;
      return false;
    }
    chunk.resize(static_cast<size_t>(n));
    s.heldReads.push_back(std::move(chunk));
    return true;
  }

  // Writes the answers to one packet in one run, under the send lock.
  bool WriteAnswersLocked(Session& s, uint32_t seq, const std::vector<std::string>& texts, bool loginAnswer) {
    std::vector<uint8_t> bytes;
    for (const std::string& text : texts) AppendPacketLocked(s, 0x83, seq, text, bytes);
    return WriteLocked(s, bytes, loginAnswer ? GatewayTricklePart::LoginAnswer : GatewayTricklePart::Answers);
  }

  bool Silent() const {
    std::lock_guard<std::mutex> lock(m);
    return bSilent;
  }

  bool SendOwnHeartbeat(Session& s, uint32_t* seqOut) {
    if (s.bPlain || !s.bKnown) return false;
    std::lock_guard<std::mutex> lock(s.sendMutex);
    PacketHeader h{};
    h.type = 2;
    h.flags = 0x09;
    h.mark = 0;
    h.cipher = s.cipher;
    h.compress = s.compress;
    h.seq = s.nOwnHeartbeatSeq++;
    CSComm::SetHeaderCrc(&h);
    const uint32_t seq = h.seq;  // the header is packed: no references into it
    s.heartbeatsSent[seq] = h;
    if (seqOut != nullptr) *seqOut = seq;
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof(h));
    return SendAll(s, bytes);
  }

  void Drop(Session& s, const std::string& why) {
    if (!s.bOpen) return;
    Event("fault: connection " + std::to_string(s.nNumber) + " " + why);
    s.bDropRequested = true;
    gateway::ShutdownBoth(s.sock);
  }

  // ---- answers ----

  std::string LoginAnswer(const CSList& cmd, bool accepted) {
    std::lock_guard<std::mutex> lock(m);
    return CutText("A|" + Field(cmd, 1) + "|" + Field(cmd, 2) + "|" + (accepted ? "Y|" + loginAccepted : "N|" + loginRejected),
                   kMaxText);
  }

  bool CheckLogin(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(m);
    switch (loginMode) {
      case GatewayLoginMode::AcceptAll: return true;
      case GatewayLoginMode::RejectAll: return false;
      case GatewayLoginMode::Check: break;
    }
    if (users.empty()) return true;
    const auto it = users.find(user);
    return it != users.end() && it->second == password;
  }

  void Schedule(Session& s, int delayMs, uint32_t seq, std::vector<std::string> texts, bool loginAnswer) {
    if (delayMs < 0 || texts.empty()) return;  // never, or nothing to write
    s.scheduled.push_back({Clock::now() + std::chrono::milliseconds(delayMs), seq, std::move(texts), loginAnswer});
  }

  // Writes the answers that are due, in the order of their packets.
  void FlushScheduled(Session& s) {
    const auto now = Clock::now();
    while (!s.scheduled.empty() && s.scheduled.front().due <= now) {
      Session::Scheduled item = std::move(s.scheduled.front());
      s.scheduled.pop_front();
      if (Silent()) continue;
      std::lock_guard<std::mutex> lock(s.sendMutex);
      // A push that sees the flag waits for the send lock, so it follows.
      if (item.bLoginAnswer) s.bLoginAnswered = true;
      WriteAnswersLocked(s, item.nSeq, item.texts, item.bLoginAnswer);
    }
  }

  void HandleLogin(Session& s, const std::string& text, uint32_t seq) {
    CSList cmd;
    cmd.Split(text.c_str(), '|');
    const int function = ParseDecimal(cmd.GetBuff(3));
    if (!IsLoginFunction(function)) Violation(s, "first request is no login command (function " + Field(cmd, 3) + ")");
    const int userField = function == 61 ? 7 : 6;
    const std::string user = Trimmed(Field(cmd, userField));
    const std::string password = Trimmed(Field(cmd, userField + 1));
    const bool accepted = CheckLogin(user, password);
    int delay;
    bool seqZero;
    {
      std::lock_guard<std::mutex> lock(m);
      delay = nLoginDelayMs;
      seqZero = bLoginSeqZero;
    }
    s.bLoginSeen = true;
    s.loginTime = Clock::now();
    s.lastOwnHeartbeat = s.loginTime;
    Event("login on connection " + std::to_string(s.nNumber) + " user " + user + ": " + (accepted ? "Y" : "N"));
    AnswerAndCount(
        s, delay, seqZero ? 0 : seq, {LoginAnswer(cmd, accepted)},
        [&] {
          ++nLogins;
          GatewayConnectionInfo& info = infos[s.nNumber];
          info.user = user;
          info.bLoggedIn = accepted;
        },
        true);
  }

  // Counts a packet (count runs under m) and queues its answers. Answers
  // without delay are written under the send lock taken before the count, so
  // a thread that sees the count and pushes at once cannot get its push in
  // front of them (the client waits for a login answer by its seq).
  void AnswerAndCount(Session& s, int delayMs, uint32_t seq, std::vector<std::string> answers,
                      const std::function<void()>& count, bool loginAnswer = false) {
    if (delayMs != 0 || !s.scheduled.empty() || Silent() || answers.empty()) {
      {
        std::lock_guard<std::mutex> lock(m);
        count();
      }
      cv.notify_all();
      Schedule(s, delayMs, seq, std::move(answers), loginAnswer);
      return;
    }
    std::lock_guard<std::mutex> sendLock(s.sendMutex);
    // A push that sees the flag waits for the send lock, so it follows the
    // login answer written under it.
    if (loginAnswer) s.bLoginAnswered = true;
    {
      std::lock_guard<std::mutex> lock(m);
      count();
    }
    cv.notify_all();
    WriteAnswersLocked(s, seq, answers, loginAnswer);
  }

  // How a request is answered, as set when it came.
  struct AnswerPlan {
    GatewayAnswerMode mode = GatewayAnswerMode::Normal;
    std::string tmpl;
    int nNonMatching = 0;
    int nParts = 1;
    int nCopies = 1;
    int nDelayMs = 0;
    bool bDelayDrawn = false;  // from a range
  };

  AnswerPlan PlanAnswer(int function) {
    std::lock_guard<std::mutex> lock(m);
    AnswerPlan plan;
    plan.mode = answerMode;
    const auto it = answers.find(function);
    plan.tmpl = it != answers.end() ? it->second : defaultAnswer;
    plan.nNonMatching = nNonMatchingBefore;
    plan.nParts = nAnswerParts;
    plan.nCopies = nAnswerCopies;
    plan.bDelayDrawn = nAnswerDelayMaxMs > nAnswerDelayMinMs;
    plan.nDelayMs = NextAnswerDelayLocked();
    return plan;
  }

  // The delay of the next answer (under m). mt19937 gives the same numbers
  // on every platform; the remainder's bias (span / 2^32) does not matter.
  int NextAnswerDelayLocked() {
    if (nAnswerDelayMaxMs <= nAnswerDelayMinMs) return nAnswerDelayMinMs;
    const uint32_t span = static_cast<uint32_t>(nAnswerDelayMaxMs - nAnswerDelayMinMs) + 1;
    return nAnswerDelayMinMs + static_cast<int>(answerDelayRng() % span);
  }

  // The frames that answer req: the non-matching ones, then the parts, each
  // frame copies times.
  static std::vector<std::string> AnswerTexts(const CSList& req, const AnswerPlan& plan) {
    std::vector<std::string> texts;
    if (plan.mode == GatewayAnswerMode::Never) return texts;
    const auto add = [&](const std::string& text) { texts.insert(texts.end(), static_cast<size_t>(plan.nCopies), text); };
    const std::string body = Expand(plan.tmpl, req);
    for (int i = 0; i < plan.nNonMatching; ++i) {
      add(CutText("A|X" + Trimmed(Field(req, 1)) + "|" + Field(req, 2) + "|" + body, kMaxText));
    }
    const bool wildcard = plan.mode == GatewayAnswerMode::Wildcard;
    const std::string f1 = wildcard ? kWildcard1 : Field(req, 1);
    const std::string f2 = wildcard ? kWildcard2 : Field(req, 2);
    const std::string answer = "A|" + f1 + "|" + f2 + "|" + body;
    if (plan.nParts == 1) {
      add(CutText(answer, kMaxText));
      return texts;
    }
    for (int k = 1; k <= plan.nParts; ++k) {
      // The part number survives a cut: it is what tells the parts apart.
      const std::string number = "|" + std::to_string(k) + "/" + std::to_string(plan.nParts);
      add(CutText(answer, kMaxText - number.size()) + number);
    }
    return texts;
  }

  void HandleRequest(Session& s, const std::string& text, uint32_t seq) {
    CSList req;
    req.Split(text.c_str(), '|');
    const AnswerPlan plan = PlanAnswer(ParseDecimal(req.GetBuff(3)));
    if (options.bVerbose) {
      Event("request on connection " + std::to_string(s.nNumber) + ": " + text);
      if (plan.bDelayDrawn) {
        Event("answer on connection " + std::to_string(s.nNumber) + " delayed " + std::to_string(plan.nDelayMs) + " ms");
      }
    }
    AnswerAndCount(s, plan.nDelayMs, seq, AnswerTexts(req, plan), [&] { ++nRequests; });
  }

  // ---- receiving ----

  bool ProtocolAllowed(int protocol) const {
    if (options.protocols.empty()) return true;
    return std::find(options.protocols.begin(), options.protocols.end(), protocol) != options.protocols.end();
  }

  // Request seq values grow on every connection and, since the client's
  // counter is process-wide and never reset, across its connections too.
  void CheckRequestSeq(Session& s, uint32_t seq) {
    const bool bSessionBad = s.bHaveRequestSeq && seq <= s.nLastRequestSeq;
    if (bSessionBad) {
      Violation(s, "request seq " + std::to_string(seq) + " does not grow (last " + std::to_string(s.nLastRequestSeq) + ")");
    }
    const bool bFirstOnSession = !s.bHaveRequestSeq;
    s.bHaveRequestSeq = true;
    s.nLastRequestSeq = seq;
    if (!options.bSeqGrowsAcrossConnections || bSessionBad) return;
    bool bGlobalBad = false;
    uint32_t last = 0;
    {
      std::lock_guard<std::mutex> lock(m);
      bGlobalBad = bFirstOnSession && bHaveGlobalSeq && seq <= nLastGlobalSeq;
      last = nLastGlobalSeq;
      bHaveGlobalSeq = true;
      nLastGlobalSeq = std::max(nLastGlobalSeq, seq);
    }
    if (bGlobalBad) {
      Violation(s, "request seq " + std::to_string(seq) + " starts below the last one of an earlier connection (" +
                       std::to_string(last) + ")");
    }
  }

  void CheckRequestHeader(Session& s, const PacketHeader& h) {
    if (h.flags != 0x09 || h.option != 0 || h.mark != 1) {
      Violation(s, "type " + std::to_string(h.type) + " header flags/option/mark " + std::to_string(h.flags) + "/" +
                       std::to_string(h.option) + "/" + std::to_string(h.mark) + ", expected 9/0/1");
    }
    if (h.cipher != s.cipher || (h.compress != 0 && h.compress != s.compress)) {
      Violation(s, "header cipher/compress " + std::to_string(h.cipher) + "/" + std::to_string(h.compress) +
                       " do not fit protocol " + std::to_string(s.nProtocol));
    }
  }

  // Decodes the body of h into payload; false with a violation when it fails.
  bool DecodeBody(Session& s, PacketHeader h, uint8_t* body, int bodyLen, std::string* payload) {
    if (bodyLen == 0) {
      payload->clear();
      return true;
    }
    std::vector<uint8_t> out(static_cast<size_t>(h.origLen) + 16);
    int outLen = 0;
    DesInit(0);
    if (!CSComm::Decode(s.recvKey, body, bodyLen, &h, out.data(), &outLen)) {
      Violation(s, "type " + std::to_string(h.type) + " seq " + std::to_string(h.seq) + " cipher " +
                       std::to_string(h.cipher) + " compress " + std::to_string(h.compress) + " origLen " +
                       std::to_string(h.origLen) + " storedLen " + std::to_string(h.storedLen) +
                       ": body does not decode (body CRC, length or key chain)");
      return false;
    }
    payload->assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(outLen));
    return true;
  }

  bool HandleHandshake(Session& s, const PacketHeader& h, uint8_t* body, int bodyLen) {
    GatewayPacket p;
    p.nConnection = s.nNumber;
    p.nType = h.type;
    p.nSeq = h.seq;
    p.header = ViewHeader(h);
    p.bHandshake = true;
    std::string payload;
    p.bDecoded = DecodeBody(s, h, body, bodyLen, &payload);
    p.text = payload;
    if (p.bDecoded) p.record = ParseRecord(payload);
    Record(p);
    if (!p.bDecoded) return false;
    const GatewayHandshakeRecord& r = p.record;
    if (payload.size() != static_cast<size_t>(kHandshakeRecordSize)) {
      Violation(s, "handshake record has " + std::to_string(payload.size()) + " bytes, expected 428");
    }
    if (r.module != "ZRINTER.DLL") Violation(s, "handshake module name \"" + r.module + "\"");
    if (!r.bTailZero) Violation(s, "handshake record bytes 172..427 are not zero");
    if (r.cipher != h.cipher) Violation(s, "handshake record cipher " + std::to_string(r.cipher) + " differs from the header's");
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
    s.bKnown = true;

    int length;
    int32_t offset;
    bool silent;
    {
      std::lock_guard<std::mutex> lock(m);
      length = nHandshakeAnswerLength;
      offset = nHandshakeSeqOffset;
      silent = bSilent;
    }
    std::string answer(static_cast<size_t>(std::max(length, 1)), '\0');
    const char banner[] = "ZRInter gateway emulator";
    std::memcpy(answer.data(), banner, std::min(sizeof(banner) - 1, answer.size()));
    std::string freshKey(32, '0');
    {
      static thread_local std::mt19937 rng{std::random_device{}()};
      const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
      for (char& c : freshKey) c = alphabet[rng() % (sizeof(alphabet) - 1)];
    }
    if (answer.size() >= 66) std::memcpy(answer.data() + 34, freshKey.data(), 32);
    s.bHandshakeDone = true;
    if (silent) return true;
    {
      std::lock_guard<std::mutex> lock(s.sendMutex);
      std::vector<uint8_t> frame;
      AppendPacketLocked(s, 0x81, h.seq + static_cast<uint32_t>(offset), answer, frame);
      if (s.cipher == 2 && answer.size() >= 66) {
        std::memcpy(s.sendKey, freshKey.data(), 32);
        std::memcpy(s.recvKey, freshKey.data(), 32);
      }
      WriteLocked(s, frame, GatewayTricklePart::HandshakeAnswer);
    }
    return true;
  }

  void HandleClientHeartbeat(Session& s, const PacketHeader& h) {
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
      silent = bSilent;
    }
    if (silent) return;
    PacketHeader reply = h;
    reply.type = 0x82;
    CSComm::SetHeaderCrc(&reply);
    {
      // Counted before the write, so that a client that has the reply also sees the count.
      std::lock_guard<std::mutex> g(m);
      ++nHeartbeatsAnswered;
    }
    cv.notify_all();
    std::lock_guard<std::mutex> lock(s.sendMutex);
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(&reply), reinterpret_cast<uint8_t*>(&reply) + sizeof(reply));
    SendAll(s, bytes);
  }

  void HandleHeartbeatReply(Session& s, const PacketHeader& h) {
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
      PacketHeader expected = sent;
      expected.type = 0x82;
      CSComm::SetHeaderCrc(&expected);
      if (std::memcmp(&expected, &h, sizeof(h)) != 0) Violation(s, "heartbeat reply is not our heartbeat with type 0x82");
    }
    {
      std::lock_guard<std::mutex> lock(m);
      heartbeatReplies.push_back(seq);
    }
    cv.notify_all();
  }

  // Handles one whole frame taken from the inbox; false ends the link.
  bool HandleFrame(Session& s, const PacketHeader& h, uint8_t* body, int bodyLen) {
    if (!s.bHandshakeDone) {
      if (h.type != 1) {
        Violation(s, "first frame has type " + std::to_string(h.type) + ", expected the handshake");
        return false;
      }
      return HandleHandshake(s, h, body, bodyLen);
    }
    GatewayPacket p;
    p.nConnection = s.nNumber;
    p.nType = h.type;
    p.nSeq = h.seq;
    p.header = ViewHeader(h);
    switch (h.type) {
      case 2:
        p.bDecoded = true;
        Record(p);
        HandleClientHeartbeat(s, h);
        return true;
      case 0x82:
        p.bDecoded = true;
        Record(p);
        HandleHeartbeatReply(s, h);
        return true;
      case 3: {
        CheckRequestHeader(s, h);
        CheckRequestSeq(s, h.seq);
        if (bodyLen == 0) Violation(s, "request without a body");
        std::string payload;
        p.bDecoded = DecodeBody(s, h, body, bodyLen, &payload);
        p.text = payload;
        Record(p);
        if (!p.bDecoded) return false;
        if (payload.find('\0') != std::string::npos) Violation(s, "request text holds a NUL byte");
        if (!s.bLoginSeen) {
          HandleLogin(s, payload, h.seq);
        } else {
          HandleRequest(s, payload, h.seq);
        }
        return true;
      }
      default:
        Record(p);
        Violation(s, "unexpected frame type " + std::to_string(h.type));
        return false;
    }
  }

  // Takes every whole frame out of the inbox; false ends the link.
  bool DrainFrames(Session& s) {
    size_t used = 0;
    bool ok = true;
    while (s.inbox.size() - used >= sizeof(PacketHeader)) {
      PacketHeader h;
      std::memcpy(&h, s.inbox.data() + used, sizeof(h));
      if (!CSComm::CheckHeader(&h)) {
        Violation(s, "invalid frame header");
        ok = false;
        break;
      }
      const int n = CSComm::GetPadLength(h.cipher, h.storedLen);
      if (s.inbox.size() - used < sizeof(h) + static_cast<size_t>(n)) break;
      std::vector<uint8_t> body(s.inbox.begin() + static_cast<long>(used + sizeof(h)),
                                s.inbox.begin() + static_cast<long>(used + sizeof(h) + static_cast<size_t>(n)));
      used += sizeof(h) + static_cast<size_t>(n);
      if (!HandleFrame(s, h, body.data(), n)) {
        ok = false;
        break;
      }
    }
    s.inbox.erase(s.inbox.begin(), s.inbox.begin() + static_cast<long>(used));
    return ok;
  }

  void HandlePlain(Session& s, const uint8_t* data, int n) {
    const std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    GatewayPacket p;
    p.nConnection = s.nNumber;
    p.bPlain = true;
    p.bDecoded = true;
    p.text = text;
    Record(p);
    if (!s.bLoginSeen) {
      HandleLogin(s, text, 0);
    } else {
      HandleRequest(s, text, 0);
    }
  }

  // Decides the wire form from the first byte: the type byte 1 of a
  // handshake header means framed (a damaged header is then a protocol error
  // rather than a login text); anything else is a bare-text login, since
  // login texts are printable.
  bool DecideForm(Session& s) {
    if (s.inbox.empty()) return false;
    s.bPlain = s.inbox[0] != 1;
    if (s.bPlain) {
      s.nProtocol = 0;
      UpdateInfo(s, [](GatewayConnectionInfo& i) { i.nProtocol = 0; });
      Event("connection " + std::to_string(s.nNumber) + " protocol 0 (plain)");
      s.bKnown = true;
      s.bHandshakeDone = true;
    }
    return true;
  }

  void Tick(Session& s) {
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
      s.lastOwnHeartbeat = now;
      SendOwnHeartbeat(s, nullptr);
    }
    if (dropEvery > 0 && s.bLoginSeen && now - s.loginTime >= std::chrono::milliseconds(dropEvery)) {
      Drop(s, "dropped " + std::to_string(dropEvery) + " ms after login");
    }
  }

  // Handles what one read from the client brought; false ends the link.
  bool Consume(Session& s, const uint8_t* data, size_t n) {
    if (s.policy == GatewayConnectPolicy::Ignore) return true;
    if (s.bFormKnown && s.bPlain) {
      HandlePlain(s, data, static_cast<int>(n));
      return true;
    }
    s.inbox.insert(s.inbox.end(), data, data + n);
    if (!s.bFormKnown) {
      s.bFormKnown = DecideForm(s);
      if (s.bFormKnown && s.bPlain) {
        if (!ProtocolAllowed(0)) {
          Event("fault: connection " + std::to_string(s.nNumber) + " protocol 0 refused");
          return false;
        }
        const std::vector<uint8_t> first = std::move(s.inbox);
        s.inbox.clear();
        HandlePlain(s, first.data(), static_cast<int>(first.size()));
        return true;
      }
    }
    return !s.bFormKnown || DrainFrames(s);
  }

  // Handles what was read while a trickle ran; false ends the link.
  bool ConsumeHeldReads(Session& s) {
    while (!s.heldReads.empty()) {
      const std::vector<uint8_t> bytes = std::move(s.heldReads.front());
      s.heldReads.pop_front();
      if (!Consume(s, bytes.data(), bytes.size())) return false;
    }
    return true;
  }

  // How long the session may wait on its socket: until its next answer is
  // due, at most a tick.
  static uint32_t SocketWaitMs(const Session& s) {
    if (!s.heldReads.empty()) return 0;
    if (s.scheduled.empty()) return kTickMs;
    return static_cast<uint32_t>(std::min<int64_t>(CeilMs(s.scheduled.front().due - Clock::now()), kTickMs));
  }

  void Serve(Session& s) {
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
      if (s.policy == GatewayConnectPolicy::Accept) Tick(s);
    }
  }

  void RunSession(std::shared_ptr<Session> s) {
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

  GatewayConnectPolicy PolicyNow() {
    std::lock_guard<std::mutex> lock(m);
    if (bPolicyTimed && Clock::now() >= policyUntil) {
      connectPolicy = GatewayConnectPolicy::Accept;
      bPolicyTimed = false;
    }
    return connectPolicy;
  }

  void ReapFinished() {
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
    for (auto& s : done) {
      if (s->thread.joinable()) s->thread.join();
    }
  }

  // With the Closed policy the listener goes away, so that connects are
  // refused by the system; it comes back on the same port afterwards.
  bool KeepListenerFor(GatewayConnectPolicy policy) {
    if (policy == GatewayConnectPolicy::Closed) {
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

  void SetListening(bool on) {
    {
      std::lock_guard<std::mutex> lock(m);
      bListening = on;
    }
    cv.notify_all();
  }

  void AcceptLoop() {
    while (!bStop) {
      if (!KeepListenerFor(PolicyNow())) {
        ReapFinished();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::string peer;
      const SocketHandle c = gateway::AcceptClient(listener, 50, &peer);
      ReapFinished();
      if (c == port::kInvalidSocket) continue;
      auto s = std::make_shared<Session>();
      s->sock = c;
      s->policy = PolicyNow();
      gateway::SetSendTimeout(c, kSendTimeoutMs);
      std::memcpy(s->sendKey, initialKey, sizeof(initialKey));
      std::memcpy(s->recvKey, initialKey, sizeof(initialKey));
      {
        std::lock_guard<std::mutex> lock(m);
        s->nNumber = ++nConnections;
        GatewayConnectionInfo& info = infos[s->nNumber];
        info.nNumber = s->nNumber;
        info.bOpen = s->policy != GatewayConnectPolicy::Refuse;
      }
      cv.notify_all();
      if (s->policy == GatewayConnectPolicy::Refuse) {
        Event("connection " + std::to_string(s->nNumber) + " from " + peer + " refused");
        s->bOpen = false;
        gateway::SetResetOnClose(c);
        port::NetClose(c);
        continue;
      }
      Event("connection " + std::to_string(s->nNumber) + " from " + peer +
            (s->policy == GatewayConnectPolicy::Ignore ? " (ignored)" : ""));
      {
        std::lock_guard<std::mutex> lock(m);
        sessions.push_back(s);
      }
      s->thread = std::thread([this, s] { RunSession(s); });
    }
  }

  void StopPushThread() {
    std::lock_guard<std::mutex> lock(pushThreadMutex);
    bPushStop = true;
    if (pushThread.joinable()) pushThread.join();
    bPushStop = false;
  }

  uint64_t PushNumbered(int count, int function, bool coalesce, size_t padTo) {
    const auto s = Current();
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
      for (int i = 0; i < count; ++i) serials.emplace_back(nNextSerial++, ++nPushSeq);
    }
    uint64_t sent = 0;
    for (const auto& [serial, seq] : serials) {
      if (!SendPacket(*s, 0x83, seq, gateway::NumberedPushText(function, serial, padTo))) break;
      ++sent;
    }
    CountPushes(sent);
    return sent > 0 ? first : 0;
  }

  // Writes count pushes in one write, under the send lock: numbered ones
  // (text empty) with the next serials, the first in *firstSerial, or text
  // as given. False when the write failed.
  bool WritePushesLocked(Session& s, int count, int function, const std::string& text, size_t padTo,
                         uint64_t* firstSerial = nullptr) {
    const bool numbered = text.empty();
    uint64_t first = 0;
    uint32_t firstSeq;
    {
      std::lock_guard<std::mutex> lock(m);
      if (numbered) {
        first = nNextSerial;
        nNextSerial += static_cast<uint64_t>(count);
      }
      firstSeq = nPushSeq + 1;
      nPushSeq += static_cast<uint32_t>(count);
    }
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
      const uint32_t seq = firstSeq + static_cast<uint32_t>(i);
      if (numbered) {
        AppendPacketLocked(s, 0x83, seq, gateway::NumberedPushText(function, first + static_cast<uint64_t>(i), padTo), bytes);
      } else {
        AppendPacketLocked(s, 0x83, seq, text, bytes);
      }
    }
    if (firstSerial != nullptr) *firstSerial = first;
    if (!SendAll(s, bytes)) return false;
    CountPushes(static_cast<uint64_t>(count));
    return true;
  }

  void CountPushes(uint64_t count) {
    {
      std::lock_guard<std::mutex> lock(m);
      nPushed += count;
    }
    cv.notify_all();
  }

  bool PushText(const std::string& text) {
    const auto s = Current();
    if (!s || !s->bLoginAnswered) return false;
    uint32_t seq;
    {
      std::lock_guard<std::mutex> lock(m);
      seq = ++nPushSeq;
    }
    if (!SendPacket(*s, 0x83, seq, CutText(text, kMaxText))) return false;
    CountPushes(1);
    return true;
  }

  bool PushLoopStopping() const { return bPushStop || bStop; }

  // Writes count pushes to the current client in one write; with no client
  // logged in they pass unsent. False when the loop is to stop while it
  // waits for the send lock (a trickle may hold it for long).
  bool PushBatch(int count, int function, const std::string& text) {
    const auto s = Current();
    if (!s || !s->bLoginAnswered) return true;
    std::unique_lock<std::mutex> lock(s->sendMutex, std::try_to_lock);
    while (!lock.owns_lock()) {
      if (PushLoopStopping()) return false;
      std::this_thread::sleep_for(kPushLockRetry);
      lock.try_lock();
    }
    WritePushesLocked(*s, count, function, text, 0);
    return true;
  }

  // Pushes due perSecond times a second since start: push k (from 0) is due
  // k / perSecond seconds after the start.
  static int64_t PushesDue(Clock::duration elapsed, int perSecond) {
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return us / 1000000 * perSecond + us % 1000000 * perSecond / 1000000 + 1;
  }

  static Clock::time_point PushDueTime(Clock::time_point start, int64_t k, int perSecond) {
    const int64_t us = k / perSecond * 1000000 + (k % perSecond * 1000000 + perSecond - 1) / perSecond;
    return start + std::chrono::microseconds(us);
  }

  // Each tick of about 1 ms writes the pushes due by then in one write;
  // maxCount pushes in all, sent or not.
  void PushRateLoop(int perSecond, int maxCount, int function, const std::string& givenText) {
    perSecond = std::max(perSecond, 1);
    const std::string text = CutText(givenText, kMaxText);
    const auto start = Clock::now();
    auto tick = start;
    int64_t done = 0;
    while (done < maxCount && !PushLoopStopping()) {
      const int64_t due = std::min<int64_t>(PushesDue(Clock::now() - start, perSecond), maxCount);
      if (due > done) {
        const int batch = static_cast<int>(std::min<int64_t>(due - done, kMaxPushBatch));
        if (!PushBatch(batch, function, text)) break;
        done += batch;
      }
      tick = std::max(tick + kPushTick, PushDueTime(start, done, perSecond));
      while (!PushLoopStopping() && Clock::now() < tick) {
        std::this_thread::sleep_for(std::min<Clock::duration>(tick - Clock::now(), kPushStopSlice));
      }
    }
  }
};

CGatewayEmulator::CGatewayEmulator(GatewayOptions options) : m_pImpl(std::make_unique<Impl>(std::move(options))) {}

CGatewayEmulator::~CGatewayEmulator() { Stop(); }

bool CGatewayEmulator::Start(std::string* error) {
  Impl& d = *m_pImpl;
  if (d.bRunning) return true;
  if (d.options.company.empty()) {
    if (error != nullptr) *error = "the company name must not be empty: it keys the codec";
    return false;
  }
  DesInit(0);
  std::memset(d.initialKey, 0, sizeof(d.initialKey));
  FoldCompanyName(d.options.company.c_str(), d.initialKey);
  // The emulator may run in a process that never starts the library.
  d.bNetStarted = port::NetStartup(nullptr, nullptr);
  d.listener = gateway::ListenLoopback(d.options.nPort, &d.nPort, error);
  if (d.listener == port::kInvalidSocket) {
    if (d.bNetStarted) port::NetCleanup();
    d.bNetStarted = false;
    return false;
  }
  d.bRunning = true;
  d.bListening = true;
  d.bStop = false;
  d.acceptThread = std::thread([&d] { d.AcceptLoop(); });
  d.Event("listening on 127.0.0.1:" + std::to_string(d.nPort));
  return true;
}

void CGatewayEmulator::Stop() {
  Impl& d = *m_pImpl;
  if (!d.bRunning) return;
  d.StopPushThread();
  d.bStop = true;
  if (d.acceptThread.joinable()) d.acceptThread.join();
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(d.m);
    all.swap(d.sessions);
  }
  for (auto& s : all) {
    {
      std::lock_guard<std::mutex> lock(s->sendMutex);
      if (s->bOpen) gateway::ShutdownBoth(s->sock);
    }
    if (s->thread.joinable()) s->thread.join();
  }
  port::NetClose(d.listener);
  d.listener = port::kInvalidSocket;
  if (d.bNetStarted) port::NetCleanup();
  d.bNetStarted = false;
  d.bRunning = false;
}

uint16_t CGatewayEmulator::Port() const { return m_pImpl->nPort; }

int CGatewayEmulator::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  return m_pImpl->nConnections;
}

int CGatewayEmulator::LoginCount() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  return m_pImpl->nLogins;
}

std::vector<GatewayConnectionInfo> CGatewayEmulator::Connections() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  std::vector<GatewayConnectionInfo> out;
  for (const auto& [number, info] : m_pImpl->infos) out.push_back(info);
  return out;
}

bool CGatewayEmulator::ClientConnected() const { return m_pImpl->Current() != nullptr; }

bool CGatewayEmulator::WaitForConnection(int count, int timeoutMs) const {
  return m_pImpl->WaitUntil(timeoutMs, [&] { return m_pImpl->nConnections >= count; });
}

bool CGatewayEmulator::WaitForLogin(int count, int timeoutMs) const {
  return m_pImpl->WaitUntil(timeoutMs, [&] { return m_pImpl->nLogins >= count; });
}

bool CGatewayEmulator::WaitForDisconnect(int timeoutMs) const {
  return m_pImpl->WaitUntil(timeoutMs, [&] {
    for (const auto& s : m_pImpl->sessions) {
      if (s->bOpen && s->policy == GatewayConnectPolicy::Accept) return false;
    }
    return true;
  });
}

void CGatewayEmulator::SetConnectPolicy(GatewayConnectPolicy policy, int durationMs) {
  Impl& d = *m_pImpl;
  std::unique_lock<std::mutex> lock(d.m);
  d.connectPolicy = policy;
  d.bPolicyTimed = durationMs >= 0;
  d.policyUntil = Clock::now() + std::chrono::milliseconds(std::max(durationMs, 0));
  if (!d.bRunning) return;
  // Closing or opening the port is the accept thread's: wait (bounded) until it did.
  const bool listening = policy != GatewayConnectPolicy::Closed;
  d.cv.wait_for(lock, std::chrono::seconds(2), [&] { return d.bListening == listening || d.bStop; });
}

std::vector<GatewayPacket> CGatewayEmulator::Packets() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  return m_pImpl->packets;
}

bool CGatewayEmulator::WaitForPackets(size_t count, int timeoutMs) const {
  return m_pImpl->WaitUntil(timeoutMs, [&] { return m_pImpl->packets.size() >= count; });
}

void CGatewayEmulator::ClearPackets() {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->packets.clear();
}

std::vector<std::string> CGatewayEmulator::Violations() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  return m_pImpl->violations;
}

bool CGatewayEmulator::WaitForViolations(size_t count, int timeoutMs) const {
  return m_pImpl->WaitUntil(timeoutMs, [&] { return m_pImpl->violations.size() >= count; });
}

uint64_t CGatewayEmulator::ViolationCount() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  return m_pImpl->nViolationsTotal;
}

void CGatewayEmulator::ClearViolations() {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->violations.clear();
}

void CGatewayEmulator::SetUsers(std::map<std::string, std::string> users) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->users = std::move(users);
}

void CGatewayEmulator::SetLoginMode(GatewayLoginMode mode) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->loginMode = mode;
}

void CGatewayEmulator::SetLoginSeqZero(bool on) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->bLoginSeqZero = on;
}

void CGatewayEmulator::SetLoginDelay(int ms) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nLoginDelayMs = ms;
}

void CGatewayEmulator::SetLoginTexts(std::string accepted, std::string rejected) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->loginAccepted = std::move(accepted);
  m_pImpl->loginRejected = std::move(rejected);
}

void CGatewayEmulator::SetHandshakeAnswerLength(int bytes) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nHandshakeAnswerLength = std::clamp(bytes, 1, kMaxText);
}

void CGatewayEmulator::SetHandshakeSeqOffset(int32_t delta) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nHandshakeSeqOffset = delta;
}

void CGatewayEmulator::SetAnswer(int function, std::string answerTemplate) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->answers[function] = std::move(answerTemplate);
}

void CGatewayEmulator::SetDefaultAnswer(std::string answerTemplate) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->defaultAnswer = std::move(answerTemplate);
}

void CGatewayEmulator::SetAnswerMode(GatewayAnswerMode mode) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->answerMode = mode;
}

void CGatewayEmulator::SetAnswerDelay(int ms) { SetAnswerDelayRange(ms, ms, 0); }

void CGatewayEmulator::SetAnswerDelayRange(int minMs, int maxMs, uint32_t seed) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nAnswerDelayMinMs = std::max(minMs, 0);
  m_pImpl->nAnswerDelayMaxMs = std::max(maxMs, m_pImpl->nAnswerDelayMinMs);
  m_pImpl->answerDelayRng.seed(seed);
}

void CGatewayEmulator::SetAnswerParts(int parts) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nAnswerParts = std::clamp(parts, 1, kMaxAnswerRepeats);
}

void CGatewayEmulator::SetAnswerCopies(int copies) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nAnswerCopies = std::clamp(copies, 1, kMaxAnswerRepeats);
}

void CGatewayEmulator::SetNonMatchingBefore(int count) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nNonMatchingBefore = std::max(count, 0);
}

int CGatewayEmulator::RequestCount() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  return m_pImpl->nRequests;
}

bool CGatewayEmulator::WaitForRequests(int count, int timeoutMs) const {
  return m_pImpl->WaitUntil(timeoutMs, [&] { return m_pImpl->nRequests >= count; });
}

bool CGatewayEmulator::Push(const std::string& text) { return m_pImpl->PushText(text); }

uint64_t CGatewayEmulator::PushNumbered(int count, int function, bool coalesce, size_t padTo) {
  return m_pImpl->PushNumbered(count, function, coalesce, padTo);
}

void CGatewayEmulator::StartPushRate(int perSecond, int maxCount, int function, std::string text) {
  Impl& d = *m_pImpl;
  d.StopPushThread();
  std::lock_guard<std::mutex> lock(d.pushThreadMutex);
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
  return m_pImpl->PushText("B|||15007|0|service ended");
}

bool CGatewayEmulator::SendHeartbeat(uint32_t* seq) {
  const auto s = m_pImpl->Current();
  return s && m_pImpl->SendOwnHeartbeat(*s, seq);
}

void CGatewayEmulator::SetHeartbeatEvery(int ms) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nHeartbeatEveryMs = std::max(ms, 0);
}

std::vector<uint32_t> CGatewayEmulator::HeartbeatReplies() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  return m_pImpl->heartbeatReplies;
}

bool CGatewayEmulator::WaitForHeartbeatReplies(size_t count, int timeoutMs) const {
  return m_pImpl->WaitUntil(timeoutMs, [&] { return m_pImpl->heartbeatReplies.size() >= count; });
}

int CGatewayEmulator::HeartbeatsAnswered() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  return m_pImpl->nHeartbeatsAnswered;
}

void CGatewayEmulator::SetSilent(bool on) {
  {
    std::lock_guard<std::mutex> lock(m_pImpl->m);
    m_pImpl->bSilent = on;
  }
  m_pImpl->Event(on ? "fault: silent" : "fault: silent off");
}

bool CGatewayEmulator::DropLink() {
  const auto s = m_pImpl->Current();
  if (!s) return false;
  s->bEndTrickle = true;  // a trickle holds the send lock until it ends
  std::lock_guard<std::mutex> lock(s->sendMutex);
  if (!s->bOpen) return false;
  gateway::SetResetOnClose(s->sock);
  m_pImpl->Drop(*s, "link dropped");
  return true;
}

bool CGatewayEmulator::DropMidFrame() {
  const auto s = m_pImpl->Current();
  if (!s || !s->bKnown) return false;
  std::lock_guard<std::mutex> lock(s->sendMutex);
  std::vector<uint8_t> frame;
  m_pImpl->AppendPacketLocked(*s, 0x83, 0, "A|1919750603503|00|cut in the middle of this frame", frame);
  frame.resize(frame.size() / 2);
  const bool sent = m_pImpl->SendAll(*s, frame);
  m_pImpl->Drop(*s, "link dropped after half a frame");
  return sent;
}

bool CGatewayEmulator::SendGarbage(size_t bytes) {
  const auto s = m_pImpl->Current();
  if (!s || bytes == 0) return false;
  std::vector<uint8_t> junk(bytes);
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
  PacketHeader h{};
  h.type = 0x83;
  h.flags = 0x09;
  h.mark = 1;
  h.origLen = kMaxOrigLen;
  h.storedLen = kMaxStoredLen;
  CSComm::SetHeaderCrc(&h);
  std::vector<uint8_t> bytes(sizeof(h) + kMaxStoredLen, 'A');
  std::memcpy(bytes.data(), &h, sizeof(h));
  m_pImpl->Event("fault: over-long frame of " + std::to_string(bytes.size()) + " bytes");
  std::lock_guard<std::mutex> lock(s->sendMutex);
  return m_pImpl->SendAll(*s, bytes);
}

bool CGatewayEmulator::SendBadCrc(bool inBody) {
  const auto s = m_pImpl->Current();
  if (!s || !s->bKnown || s->bPlain) return false;
  std::lock_guard<std::mutex> lock(s->sendMutex);
  std::vector<uint8_t> frame;
  m_pImpl->AppendPacketLocked(*s, 0x83, 0, "A|1919750603503|00|damaged frame", frame);
  if (inBody) {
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
  m_pImpl->trickles.at(static_cast<size_t>(part)) = {static_cast<size_t>(std::max(bytesPerStep, 0)), std::max(stepMs, 0)};
}
