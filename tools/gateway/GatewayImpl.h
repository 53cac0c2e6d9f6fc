// The emulator's inside, shared by its own files and by nothing else: the
// state of one accepted connection (Session) and of the whole emulator
// (CGatewayEmulator::Impl), with the constants and helpers that more than one
// of those files use. GatewaySession.cpp accepts and serves the connections
// (handshake, heartbeats, what the clients send), GatewayAnswers.cpp answers
// logins and requests, GatewayPushes.cpp pushes, GatewayFaults.cpp misbehaves
// on command, and GatewayEmulator.cpp starts and stops the emulator and holds
// the public calls that set and read its settings and records. Thread rules:
// settings and records are under Impl::m; writes to a connection are under
// its Session::sendMutex, taken before m where a thread holds both; what
// Session marks "session thread only" belongs to the thread serving it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "GatewayEmulator.h"
#include "GatewayFrames.h"
#include "base/KeyFold.h"
#include "codec/Frame.h"
#include "codec/PacketCodec.h"
#include "connection/FieldList.h"
#include "port/Net.h"

namespace gateway {

using Clock = std::chrono::steady_clock;
using port::SocketHandle;

constexpr int kDefaultHandshakeAnswer = 66;
constexpr int kMaxText = 8191;  // longest packet text a client buffer takes
constexpr int kReadChunk = 8192;

inline std::string CutText(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

// Whole milliseconds that cover d (0 for a time already past).
inline int64_t CeilMs(Clock::duration d) {
  return d <= Clock::duration::zero() ? 0 : std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

// One accepted connection.
struct Session {
  int nNumber = 0;
  SocketHandle sock = port::kInvalidSocket;
  std::thread thread;
  std::atomic<bool> bOpen{true};
  std::atomic<bool> bFinished{false};
  std::atomic<bool> bDropRequested{false};
  GatewayConnectPolicy policy = GatewayConnectPolicy::kAccept;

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
  // Answers waiting for sendMutex: a push stream lets them go first between
  // two of its writes (a mutex hands itself to whoever asks next, and the
  // stream always asks again at once).
  std::atomic<int> nAnswersWaiting{0};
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
    std::vector<std::string> pushes;  // pushed right after the answers
  };
  std::deque<Scheduled> scheduled;
  // The client's frames, reassembled and decoded with recvKey.
  CFrameReader reader{recvKey};
  uint8_t payload[kFramePayloadCapacity] = {};
};

// Holds a session's send lock for writing answers; a push stream waiting to
// write lets it go first.
class AnswerTurn {
 public:
  explicit AnswerTurn(Session& s) : m_lock(Lock(s)) {}

 private:
  static std::unique_lock<std::mutex> Lock(Session& s) {
    ++s.nAnswersWaiting;
    std::unique_lock<std::mutex> lock(s.sendMutex);
    --s.nAnswersWaiting;
    return lock;
  }

  std::unique_lock<std::mutex> m_lock;
};

}  // namespace gateway

// The emulator's own files name these without the namespace.
using gateway::AnswerTurn;
using gateway::CeilMs;
using gateway::Clock;
using gateway::CutText;
using gateway::kDefaultHandshakeAnswer;
using gateway::kMaxText;
using gateway::kReadChunk;
using gateway::Session;
using gateway::SocketHandle;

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
  GatewayLoginMode loginMode = GatewayLoginMode::kCheck;
  bool bLoginSeqZero = false;
  int nLoginDelayMs = 0;
  std::string loginAccepted = "OK";
  std::string loginRejected = "ERROR";
  int nHandshakeAnswerLength = kDefaultHandshakeAnswer;
  int32_t nHandshakeSeqOffset = 0;
  GatewayAnswerMode answerMode = GatewayAnswerMode::kNormal;
  int nAnswerDelayMinMs = 0;
  int nAnswerDelayMaxMs = 0;
  std::mt19937 answerDelayRng;
  int nNonMatchingBefore = 0;
  int nAnswerParts = 1;
  int nAnswerCopies = 1;
  int nPushesBeforeAnswers = 0;
  int nPushesAfterAnswers = 0;
  int nPushesAroundFunction = 12345;
  std::map<int, GatewayFunctionRule> functionRules;
  bool bHeartbeatsUnanswered = false;
  struct TrickleStep {
    size_t nBytes = 0;  // 0: written at once
    int nStepMs = 0;
  };
  std::array<TrickleStep, 3> trickles{};  // by GatewayTricklePart
  int nHeartbeatEveryMs = 0;
  int nDropEveryMs = 0;
  bool bSilent = false;
  GatewayConnectPolicy connectPolicy = GatewayConnectPolicy::kAccept;
  bool bPolicyTimed = false;
  Clock::time_point policyUntil{};

  // Records (under m). A deque: with a record limit the oldest packet goes
  // at every new one.
  std::deque<GatewayPacket> packets;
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

  // ---- records and sending (GatewaySession.cpp) ----

  void Event(const std::string& line);
  void Violation(const Session& s, const std::string& what);
  void Record(GatewayPacket&& p);

  template <class Pred>
  bool WaitUntil(int timeoutMs, Pred pred) const {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), pred);
  }

  std::shared_ptr<Session> Current() const;
  void UpdateInfo(const Session& s, const std::function<void(GatewayConnectionInfo&)>& change);

  // Encodes and writes one frame (or the bare text on plain links).
  bool SendPacket(Session& s, PacketType type, uint32_t seq, const std::string& payload);

  void AppendPacketLocked(Session& s, PacketType type, uint32_t seq, const std::string& payload,
                          std::vector<uint8_t>& out);
  bool SendAll(Session& s, const std::vector<uint8_t>& bytes);
  bool SendAll(Session& s, const uint8_t* data, size_t length);
  bool SendOwnHeartbeat(Session& s, uint32_t* seqOut);

  // ---- receiving and accepting (GatewaySession.cpp) ----

  bool ProtocolAllowed(int protocol) const;

  // Request seq values grow on every connection and, since the client's
  // counter is process-wide and never reset, across its connections too.
  void CheckRequestSeq(Session& s, uint32_t seq);

  void CheckRequestHeader(Session& s, const PacketHeader& h);

  // Decodes the body of h into payload; false with a violation when it fails.
  // Records that a frame's body did not decode.
  void BodyNotDecoded(Session& s, const PacketHeader& h);

  bool HandleHandshake(Session& s, const PacketHeader& h, bool decoded, const std::string& payload);
  void HandleClientHeartbeat(Session& s, const PacketHeader& h);
  void HandleHeartbeatReply(Session& s, const PacketHeader& h);

  // Handles one whole frame the reader took (decoded: its body decoded into
  // payload); false ends the link.
  bool HandleFrame(Session& s, const PacketHeader& h, bool decoded, const std::string& payload);

  // Takes every whole frame out of the reader; false ends the link.
  bool DrainFrames(Session& s);

  void HandlePlain(Session& s, const uint8_t* data, int n);

  // Decides the wire form from the first byte: the type byte 1 of a
  // handshake header means framed (a damaged header is then a protocol error
  // rather than a login text); anything else is a bare-text login, since
  // login texts are printable.
  // Decides the wire form from the client's first byte.
  void DecideForm(Session& s, uint8_t firstByte);

  void Tick(Session& s);

  // Handles what one read from the client brought; false ends the link.
  bool Consume(Session& s, const uint8_t* data, size_t n);

  // Handles what was read while a trickle ran; false ends the link.
  bool ConsumeHeldReads(Session& s);

  // How long the session may wait on its socket: until its next answer is
  // due, at most a tick.
  static uint32_t SocketWaitMs(const Session& s);

  void Serve(Session& s);
  void RunSession(std::shared_ptr<Session> s);
  GatewayConnectPolicy PolicyNow();
  void ReapFinished();

  // With the Closed policy the listener goes away, so that connects are
  // refused by the system; it comes back on the same port afterwards.
  bool KeepListenerFor(GatewayConnectPolicy policy);

  void SetListening(bool on);
  void AcceptLoop();

  // ---- answers to the login and the requests (GatewayAnswers.cpp) ----

  // Writes the answers to one packet in one run, under the send lock.
  // Pushes (pushed texts, each with a push seq of its own) follow in the same write.
  bool WriteAnswersLocked(Session& s, uint32_t seq, const std::vector<std::string>& texts, bool loginAnswer,
                          const std::vector<std::string>& pushes = {});

  std::string LoginAnswer(const CSList& cmd, bool accepted);
  bool CheckLogin(const std::string& user, const std::string& password);
  void Schedule(Session& s, int delayMs, uint32_t seq, std::vector<std::string> texts, bool loginAnswer,
                std::vector<std::string> pushes = {});

  // Writes the answers that are due, in the order of their packets.
  void FlushScheduled(Session& s);

  void HandleLogin(Session& s, const std::string& text, uint32_t seq);

  // Counts a packet (count runs under m) and queues its answers. Answers
  // without delay are written under the send lock taken before the count, so
  // a thread that sees the count and pushes at once cannot get its push in
  // front of them (the client waits for a login answer by its seq).
  void AnswerAndCount(Session& s, int delayMs, uint32_t seq, std::vector<std::string> answers,
                      const std::function<void()>& count, bool loginAnswer = false,
                      std::vector<std::string> pushes = {});

  // How a request is answered, as set when it came.
  struct AnswerPlan {
    GatewayAnswerMode mode = GatewayAnswerMode::kNormal;
    std::string tmpl;
    int nNonMatching = 0;
    int nParts = 1;
    int nCopies = 1;
    int nDelayMs = 0;
    bool bDelayDrawn = false;  // from a range
    std::vector<std::string> pushesAfter;  // templates
  };

  AnswerPlan PlanAnswer(int function);

  // The delay of the next answer (under m). mt19937 gives the same numbers
  // on every platform; the remainder's bias (span / 2^32) does not matter.
  int NextAnswerDelayLocked();

  // The frames that answer req: the non-matching ones, then the parts, each
  // frame copies times.
  static std::vector<std::string> AnswerTexts(const CSList& req, const AnswerPlan& plan);
  // The pushes that follow the answers to req.
  static std::vector<std::string> PushTextsAfter(const CSList& req, const AnswerPlan& plan);

  void HandleRequest(Session& s, const std::string& text, uint32_t seq);

  // ---- pushes (GatewayPushes.cpp) ----

  void StopPushThread();
  uint64_t PushNumbered(int count, int function, bool coalesce, size_t padTo);

  // Writes count pushes in one write, under the send lock: numbered ones
  // (text empty) with the next serials, the first in *firstSerial, or text
  // as given. False when the write failed.
  bool WritePushesLocked(Session& s, int count, int function, const std::string& text, size_t padTo,
                         uint64_t* firstSerial = nullptr);
  // The frames of such pushes appended to bytes, their serials and seqs
  // taken; the first serial (0 for a given text).
  uint64_t AppendPushesLocked(Session& s, int count, int function, const std::string& text, size_t padTo,
                              std::vector<uint8_t>& bytes);

  void CountPushes(uint64_t count);
  bool PushText(const std::string& text);
  bool PushLoopStopping() const;

  // Writes count pushes to the current client in writes of a few frames,
  // letting answers go first between them; with no client logged in they
  // pass unsent. False when the loop is to stop while it waits for the send
  // lock (a trickle may hold it for long).
  bool LockForPushes(Session& s, std::unique_lock<std::mutex>& lock);
  bool PushBatch(int count, int function, const std::string& text);

  // Pushes due perSecond times a second since start: push k (from 0) is due
  // k / perSecond seconds after the start.
  static int64_t PushesDue(Clock::duration elapsed, int perSecond);

  static Clock::time_point PushDueTime(Clock::time_point start, int64_t k, int perSecond);

  // Each tick of about 1 ms writes the pushes due by then in one write;
  // maxCount pushes in all, sent or not.
  void PushRateLoop(int perSecond, int maxCount, int function, const std::string& givenText);

  // ---- faults: trickle, silence, drop (GatewayFaults.cpp) ----

  TrickleStep TrickleOf(GatewayTricklePart part) const;

  // Writes bytes of that part under the send lock: at once, or trickled.
  // Only the session thread writes trickled parts: a trickle reads the socket.
  bool WriteLocked(Session& s, const std::vector<uint8_t>& bytes, GatewayTricklePart part);

  // Writes bytes step.nBytes at a time, step.nStepMs apart; false when the
  // trickle was ended or a write failed.
  bool TrickleLocked(Session& s, const std::vector<uint8_t>& bytes, TrickleStep step);

  bool TrickleEnded(const Session& s) const;

  // Waits ms between two steps of a trickle, in short slices, keeping what
  // the client sends meanwhile; false when the trickle is to end.
  bool PauseTrickle(Session& s, int ms);

  // Reads what the client sent while a trickle runs and keeps it for later;
  // false when the client has closed its end or the link failed.
  bool HoldRead(Session& s);

  bool Silent() const;
  void Drop(Session& s, const std::string& why);
};
