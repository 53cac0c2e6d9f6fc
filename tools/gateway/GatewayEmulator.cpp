#include "GatewayEmulator.h"

#include <algorithm>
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
#include "codec/des.h"
#include "codec/scomm.h"
#include "connection/slist.h"

namespace {

using Clock = std::chrono::steady_clock;
using port::SocketHandle;

constexpr int kHandshakeRecordSize = 428;
constexpr int kDefaultHandshakeAnswer = 66;
constexpr int kMaxText = 8191;      // longest packet text a client buffer takes
constexpr int kMaxPushText = 8186;  // longest pushed text the client keeps whole
constexpr int kReadChunk = 8192;
constexpr int kTickMs = 20;
constexpr uint32_t kSendTimeoutMs = 5000;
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
  uint8_t sendKey[kKeySlotSize] = {};
  uint8_t recvKey[kKeySlotSize] = {};
  uint32_t nOwnHeartbeatSeq = 1;
  std::map<uint32_t, PacketHeader> heartbeatsSent;

  // Session thread only.
  bool bHandshakeDone = false;
  bool bLoginSeen = false;
  bool bHaveClientHeartbeatSeq = false;
  uint32_t nLastClientHeartbeatSeq = 0;
  bool bHaveRequestSeq = false;
  uint32_t nLastRequestSeq = 0;
  Clock::time_point loginTime{};
  Clock::time_point lastOwnHeartbeat{};
  struct Scheduled {
    Clock::time_point due;
    int nType;
    uint32_t nSeq;
    std::string text;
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
  int nAnswerDelayMs = 0;
  int nNonMatchingBefore = 0;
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
  // loginAnswer: the packet is the login answer; pushes may follow it (a
  // push that sees the flag waits for the send lock, so it comes after).
  bool SendPacket(Session& s, int type, uint32_t seq, const std::string& payload, bool loginAnswer = false) {
    std::lock_guard<std::mutex> lock(s.sendMutex);
    if (loginAnswer) s.bLoginAnswered = true;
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

  bool SendAll(Session& s, const std::vector<uint8_t>& bytes) {
    if (!s.bOpen) return false;
    return gateway::SendAll(s.sock, bytes.data(), bytes.size());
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

  void Schedule(Session& s, int delayMs, int type, uint32_t seq, std::string text, bool loginAnswer = false) {
    if (delayMs < 0) return;  // never
    s.scheduled.push_back(
        {Clock::now() + std::chrono::milliseconds(delayMs), type, seq, std::move(text), loginAnswer});
  }

  void FlushScheduled(Session& s) {
    const auto now = Clock::now();
    while (!s.scheduled.empty() && s.scheduled.front().due <= now) {
      Session::Scheduled item = std::move(s.scheduled.front());
      s.scheduled.pop_front();
      bool silent;
      {
        std::lock_guard<std::mutex> lock(m);
        silent = bSilent;
      }
      if (!silent) SendPacket(s, item.nType, item.nSeq, item.text, item.bLoginAnswer);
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
  void AnswerAndCount(Session& s, int delayMs, uint32_t seq, const std::vector<std::string>& answers,
                      const std::function<void()>& count, bool loginAnswer = false) {
    bool silent;
    {
      std::lock_guard<std::mutex> lock(m);
      silent = bSilent;
    }
    if (delayMs != 0 || !s.scheduled.empty() || silent || answers.empty()) {
      {
        std::lock_guard<std::mutex> lock(m);
        count();
      }
      cv.notify_all();
      for (const std::string& text : answers) Schedule(s, delayMs, 0x83, seq, text, loginAnswer);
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
    std::vector<uint8_t> bytes;
    for (const std::string& text : answers) AppendPacketLocked(s, 0x83, seq, text, bytes);
    SendAll(s, bytes);
  }

  void HandleRequest(Session& s, const std::string& text, uint32_t seq) {
    CSList req;
    req.Split(text.c_str(), '|');
    const int function = ParseDecimal(req.GetBuff(3));
    GatewayAnswerMode mode;
    int delay, nonMatching;
    std::string tmpl;
    {
      std::lock_guard<std::mutex> lock(m);
      mode = answerMode;
      delay = nAnswerDelayMs;
      nonMatching = nNonMatchingBefore;
      const auto it = answers.find(function);
      tmpl = it != answers.end() ? it->second : defaultAnswer;
    }
    if (options.bVerbose) Event("request on connection " + std::to_string(s.nNumber) + ": " + text);
    std::vector<std::string> replies;
    if (mode != GatewayAnswerMode::Never) {
      const std::string body = Expand(tmpl, req);
      for (int i = 0; i < nonMatching; ++i) {
        replies.push_back(CutText("A|X" + Trimmed(Field(req, 1)) + "|" + Field(req, 2) + "|" + body, kMaxText));
      }
      const std::string f1 = mode == GatewayAnswerMode::Wildcard ? kWildcard1 : Field(req, 1);
      const std::string f2 = mode == GatewayAnswerMode::Wildcard ? kWildcard2 : Field(req, 2);
      replies.push_back(CutText("A|" + f1 + "|" + f2 + "|" + body, kMaxText));
    }
    AnswerAndCount(s, delay, seq, replies, [&] { ++nRequests; });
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
      SendAll(s, frame);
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

  void Serve(Session& s) {
    std::vector<uint8_t> chunk(kReadChunk);
    bool formKnown = false;
    while (!bStop && !s.bDropRequested) {
      const int ready = port::NetWaitReadable(s.sock, kTickMs);
      if (ready < 0) break;
      if (ready == 1) {
        const int n = port::NetRecv(s.sock, chunk.data(), static_cast<int>(chunk.size()));
        if (n <= 0) break;
        if (s.policy == GatewayConnectPolicy::Ignore) continue;
        if (formKnown && s.bPlain) {
          HandlePlain(s, chunk.data(), n);
        } else {
          s.inbox.insert(s.inbox.end(), chunk.begin(), chunk.begin() + n);
          if (!formKnown) {
            formKnown = DecideForm(s);
            if (formKnown && s.bPlain) {
              if (!ProtocolAllowed(0)) {
                Event("fault: connection " + std::to_string(s.nNumber) + " protocol 0 refused");
                break;
              }
              HandlePlain(s, s.inbox.data(), static_cast<int>(s.inbox.size()));
              s.inbox.clear();
            }
          }
          if (formKnown && !s.bPlain && !DrainFrames(s)) break;
        }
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
    uint64_t first;
    std::vector<std::pair<uint64_t, uint32_t>> serials;
    {
      std::lock_guard<std::mutex> lock(m);
      first = nNextSerial;
      for (int i = 0; i < count; ++i) serials.emplace_back(nNextSerial++, ++nPushSeq);
    }
    auto textOf = [&](uint64_t serial) { return gateway::NumberedPushText(function, serial, padTo); };
    uint64_t sent = 0;
    if (coalesce) {
      std::lock_guard<std::mutex> lock(s->sendMutex);
      std::vector<uint8_t> bytes;
      for (const auto& [serial, seq] : serials) AppendPacketLocked(*s, 0x83, seq, textOf(serial), bytes);
      if (SendAll(*s, bytes)) sent = serials.size();
    } else {
      for (const auto& [serial, seq] : serials) {
        if (!SendPacket(*s, 0x83, seq, textOf(serial))) break;
        ++sent;
      }
    }
    {
      std::lock_guard<std::mutex> lock(m);
      nPushed += sent;
    }
    cv.notify_all();
    return sent > 0 ? first : 0;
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
    {
      std::lock_guard<std::mutex> lock(m);
      ++nPushed;
    }
    cv.notify_all();
    return true;
  }

  void PushRateLoop(int perSecond, int maxCount, int function, const std::string& text) {
    const auto period = std::chrono::microseconds(1000000 / std::max(perSecond, 1));
    auto next = Clock::now();
    for (int i = 0; i < maxCount && !bPushStop && !bStop; ++i) {
      if (text.empty()) {
        PushNumbered(1, function, false, 0);
      } else {
        PushText(text);
      }
      next += period;
      while (!bPushStop && !bStop && Clock::now() < next) {
        std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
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

void CGatewayEmulator::SetAnswerDelay(int ms) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nAnswerDelayMs = std::max(ms, 0);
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
