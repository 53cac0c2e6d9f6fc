/*
 * The emulator's public methods, a thin layer over the Impl that the accept, session and push
 * threads share. Start opens the listener and launches the accept thread; Stop ends the threads in
 * a fixed order before it closes the listener. Setters change one group of settings under m, and
 * the threads pick them up at their next use. Getters return copies taken under m, and the waits
 * hand WaitUntil a condition that reads shared state without locking m itself.
 */
#include "GatewayEmulator.h"

#include <algorithm>
#include <cstring>

#include "GatewayImpl.h"
#include "GatewaySocket.h"
#include "base/KeyFold.h"
#include "codec/Des.h"

namespace {

constexpr int kMaxAnswerRepeats = 1000;  // bound of SetAnswerParts and SetAnswerCopies

}  // namespace

CGatewayEmulator::CGatewayEmulator(GatewayOptions options) : m_pImpl(std::make_unique<Impl>(std::move(options))) {}

// The accept thread works on the Impl by reference, so it has to be joined before m_pImpl is
// destroyed.
CGatewayEmulator::~CGatewayEmulator() { Stop(); }

bool CGatewayEmulator::Start(std::string* error) {
  Impl& d = *m_pImpl;
  // A second Start changes nothing and still reports success, even if the options would now ask
  // for another port.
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
  // The network start is undone and bRunning stays false, so Start can be tried again.
  if (d.listener == port::kInvalidSocket) {
    if (d.bNetStarted) port::NetCleanup();
    d.bNetStarted = false;
    return false;
  }
  // The flags are set before the thread exists. bStop is still true after an earlier Stop and has
  // to be cleared first.
  d.bRunning = true;
  d.bListening = true;
  d.bStop = false;
  d.acceptThread = std::thread([&d] { d.AcceptLoop(); });
  d.Event("listening on 127.0.0.1:" + std::to_string(d.nPort));
  return true;
}

// The order matters: the push thread ends first, then the accept thread, so that no new session
// can appear once the list is taken. Does nothing when the emulator is not running.
void CGatewayEmulator::Stop() {
  Impl& d = *m_pImpl;
  if (!d.bRunning) return;
  d.StopPushThread();
  d.bStop = true;
  if (d.acceptThread.joinable()) d.acceptThread.join();
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(d.m);
    // Taking the list out lets the joins below run without m, which session threads need in order
    // to finish their work.
    all.swap(d.sessions);
  }
  for (auto& s : all) {
    {
      // bOpen is checked under the send mutex, so the shutdown cannot fall into the middle of
      // another thread's write on this socket.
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

// The count is cumulative: after a first connection, wait for 2 to see the client reconnect.
bool CGatewayEmulator::WaitForConnection(int count, int timeoutMs) const {
  return m_pImpl->WaitUntil(timeoutMs, [&] { return m_pImpl->nConnections >= count; });
}

bool CGatewayEmulator::WaitForLogin(int count, int timeoutMs) const {
  return m_pImpl->WaitUntil(timeoutMs, [&] { return m_pImpl->nLogins >= count; });
}

// True at once if no client ever connected. Connections that were taken under another policy than
// kAccept do not count, even while they are still open.
bool CGatewayEmulator::WaitForDisconnect(int timeoutMs) const {
  return m_pImpl->WaitUntil(timeoutMs, [&] {
    for (const auto& s : m_pImpl->sessions) {
      if (s->bOpen && s->policy == GatewayConnectPolicy::kAccept) return false;
    }
    return true;
  });
}

// A negative duration keeps the policy until it is changed; 0 is timed and runs out at once.
// Before Start the policy is just stored, as there is no accept thread to wait for.
void CGatewayEmulator::SetConnectPolicy(GatewayConnectPolicy policy, int durationMs) {
  Impl& d = *m_pImpl;
  std::unique_lock<std::mutex> lock(d.m);
  d.connectPolicy = policy;
  d.bPolicyTimed = durationMs >= 0;
  d.policyUntil = Clock::now() + std::chrono::milliseconds(std::max(durationMs, 0));
  if (!d.bRunning) return;
  // Closing or opening the port is the accept thread's: wait (bounded) until it did.
  const bool listening = policy != GatewayConnectPolicy::kClosed;
  // Waiting releases m, which the accept thread needs to report the change. The result is not
  // checked: after 2 seconds the call returns even if the port has not followed.
  d.cv.wait_for(lock, std::chrono::seconds(2), [&] { return d.bListening == listening || d.bStop; });
}

std::vector<GatewayPacket> CGatewayEmulator::Packets() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  return {m_pImpl->packets.begin(), m_pImpl->packets.end()};
}

// Compares with the packets still stored, not with all ever received: with nRecordLimit 10 a wait
// for 11 can only time out, and ClearPackets starts the count over.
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

// Empties the list but leaves nViolationsTotal, so ViolationCount keeps growing across clears.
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

// Stored without a clamp, since a negative value means that the login is never answered.
void CGatewayEmulator::SetLoginDelay(int ms) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nLoginDelayMs = ms;
}

void CGatewayEmulator::SetLoginTexts(std::string accepted, std::string rejected) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->loginAccepted = std::move(accepted);
  m_pImpl->loginRejected = std::move(rejected);
}

// Held within 1 to kMaxText, so 0 becomes 1.
void CGatewayEmulator::SetHandshakeAnswerLength(int bytes) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nHandshakeAnswerLength = std::clamp(bytes, 1, kMaxText);
}

void CGatewayEmulator::SetHandshakeSeqOffset(int32_t delta) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nHandshakeSeqOffset = delta;
}

// Replaces an earlier template for the same function. Answers already queued keep their text.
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

// Negative limits become 0, and a maximum below the minimum is raised to it: 50 and 10 give a
// fixed 50 ms. Every call reseeds the generator, so the series of delays starts again;
// SetAnswerDelay does so too, with seed 0.
void CGatewayEmulator::SetAnswerDelayRange(int minMs, int maxMs, uint32_t seed) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nAnswerDelayMinMs = std::max(minMs, 0);
  m_pImpl->nAnswerDelayMaxMs = std::max(maxMs, m_pImpl->nAnswerDelayMinMs);
  m_pImpl->answerDelayRng.seed(seed);
}

// At least 1, because 0 parts would leave a request without its answer; kNever is the mode for
// that.
void CGatewayEmulator::SetAnswerParts(int parts) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nAnswerParts = std::clamp(parts, 1, kMaxAnswerRepeats);
}

void CGatewayEmulator::SetAnswerCopies(int copies) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nAnswerCopies = std::clamp(copies, 1, kMaxAnswerRepeats);
}

void CGatewayEmulator::SetPushesAroundAnswers(int before, int after, int function) {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->nPushesBeforeAnswers = std::clamp(before, 0, kMaxAnswerRepeats);
  m_pImpl->nPushesAfterAnswers = std::clamp(after, 0, kMaxAnswerRepeats);
  m_pImpl->nPushesAroundFunction = function;
}

void CGatewayEmulator::SetFunctionRule(int function, GatewayFunctionRule rule) {
  // 0 is left alone because it means the emulator's own number of parts; other values are clamped,
  // so -5 becomes 1.
  if (rule.nParts != 0) rule.nParts = std::clamp(rule.nParts, 1, kMaxAnswerRepeats);
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  m_pImpl->functionRules[function] = std::move(rule);
}

// 0 turns these answers off; unlike parts and copies, the count has no upper bound.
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

// Returns false and leaves *seq untouched when there is no current client.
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

// Counts replies since the emulator was created, as no method here clears the list: after two
// replies, wait for 3 to see the next.
bool CGatewayEmulator::WaitForHeartbeatReplies(size_t count, int timeoutMs) const {
  return m_pImpl->WaitUntil(timeoutMs, [&] { return m_pImpl->heartbeatReplies.size() >= count; });
}

int CGatewayEmulator::HeartbeatsAnswered() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m);
  return m_pImpl->nHeartbeatsAnswered;
}

