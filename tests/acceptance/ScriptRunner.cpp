/*
 * Runs text scripts that drive the client library against gateway emulators on the local machine.
 * ParseScript turns the text into lines, and Run executes them in order until one fails.
 * Configuration lines must come first: the first other line starts the emulators, and the first
 * client verb that needs the library starts it with the collected settings. Client calls leave
 * their last login answer, reply and push in members, which later expectation lines compare.
 * Delayed gateway steps run on their own threads and are joined before Run returns, so their
 * failures count too.
 */
#include "ScriptRunner.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "Gbk.h"
#include "base/ResultCodes.h"
#include "common/E2eSupport.h"

namespace acceptance {

namespace {

constexpr int kDefaultWithinMs = 10000;

// The whole text must be a decimal number: "12" passes, "12x" and an empty text fail. On failure
// *value keeps what it held, so callers can preset a default.
bool ToInt(const std::string& text, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0') return false;
  *value = v;
  return true;
}

// Word i as a number, or fallback when the line has fewer words.
bool Number(const ScriptLine& line, size_t i, long fallback, long* value, std::string* why) {
  // A missing word is not an error, which is how verbs get optional arguments. The index counts
  // from 0, but the message below counts from 1.
  if (i >= line.words.size()) {
    *value = fallback;
    return true;
  }
  if (ToInt(line.words[i], value)) return true;
  *why = "word " + std::to_string(i + 1) + " is not a number: " + line.words[i];
  return false;
}

// The text after the first skip words of the line.
std::string TextAfter(const ScriptLine& line, size_t skip) {
  // Cuts from the raw rest of the line instead of joining words, so that runs of spaces inside a
  // text survive: with skip 2, "0 1257 a  b" gives "a  b". Spaces at the end are kept as well and
  // count in exact comparisons.
  std::string rest = line.rest;
  for (size_t i = 0; i < skip; ++i) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string::npos) return "";
    const size_t end = rest.find(' ', start);
    rest = end == std::string::npos ? "" : rest.substr(end + 1);
  }
  const size_t start = rest.find_first_not_of(' ');
  return start == std::string::npos ? "" : rest.substr(start);
}

// Writes *why only on failure and hands ok back, so a step can check and return in one statement.
bool Expect(bool ok, const std::string& what, std::string* why) {
  if (!ok) *why = what;
  return ok;
}

bool ExpectCode(int got, long expected, const char* call, std::string* why) {
  return Expect(got == expected, std::string(call) + " gave " + std::to_string(got) + ", expected " +
                                     std::to_string(expected), why);
}

// Keeps failure messages readable; the comparisons themselves use the full text.
std::string Shown(const std::string& text) { return text.size() > 120 ? text.substr(0, 120) + "..." : text; }

}  // namespace

bool ParseScript(const std::string& utf8, std::vector<ScriptLine>* lines, std::string* error) {
  // Scripts are UTF-8; the texts on the wire and in traces are GBK.
  std::string text;
  if (!zri_client::Utf8ToGbk(utf8, text)) {
    *error = "the script is not UTF-8 text that GBK can hold";
    return false;
  }
  // Splitting after the conversion works because the second byte of a GBK character is 0x40 or
  // higher, so a line end, space, tab or '#' found here is never half of a character.
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    // getline leaves the carriage return of a CR LF line end in place, where it would become part
    // of the last text.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const size_t first = raw.find_first_not_of(" \t");
    // Blank and comment lines are dropped only after they were counted, so error messages give the
    // line as an editor shows it.
    if (first == std::string::npos || raw[first] == '#') continue;
    ScriptLine line;
    line.nNumber = number;
    std::istringstream words(raw.substr(first));
    std::string word;
    words >> word;
    // A plain "gw" means gateway 1, and "gw2" means gateway 2. Since anything else that starts
    // with "gw" is refused, no client verb can begin with these letters.
    if (word.rfind("gw", 0) == 0) {
      const std::string digits = word.substr(2);
      long which = 1;
      if (!digits.empty() && (!ToInt(digits, &which) || which < 1 || which > 3)) {
        *error = "line " + std::to_string(number) + ": unknown gateway " + word;
        return false;
      }
      line.nGateway = static_cast<int>(which);
      words >> word;
      // When the line ends after the gateway name, the extraction fails and word still holds that
      // name; the prefix test is what catches this case.
      if (word.empty() || word.rfind("gw", 0) == 0) {
        *error = "line " + std::to_string(number) + ": gateway line without a verb";
        return false;
      }
    }
    line.verb = word;
    // Skips the verb and one separator. For "gw2 push a  b" the verb starts at offset 4, at
    // becomes 8, and rest is "a  b" with both spaces, while words holds "a" and "b".
    const size_t at = raw.find(word, first) + word.size();
    line.rest = at < raw.size() ? raw.substr(at + 1) : "";
    while (words >> word) line.words.push_back(word);
    lines->push_back(std::move(line));
  }
  return true;
}

// The recorder is shared beyond this object, so it is emptied here; otherwise traces left by an
// earlier script could satisfy the trace and trace-count verbs of this one.
ScriptRunner::ScriptRunner() {
  m_config = e2e::HostConfig();
  std::lock_guard<std::mutex> g(e2e::TheRecorder().lock);
  e2e::TheRecorder().traces.clear();
  e2e::TheRecorder().statuses.clear();
}

// The order matters: delayed steps use the gateways and this object, so they are joined first. The
// client is then shut down while its gateways still exist, and only afterwards are the emulators
// destroyed and the core configuration reset.
ScriptRunner::~ScriptRunner() {
  std::string ignored;
  JoinLater(&ignored);
  if (m_bStarted) {
    ZRI_Close(0);
    ZRI_Stop();
    ZRI_Cleanup();
  }
  m_gateways.clear();
  ResetCoreConfig();
}

bool ScriptRunner::Run(const std::vector<ScriptLine>& lines, std::string* error) {
  for (const auto& line : lines) {
    std::string why;
    if (!Step(line, &why)) {
      *error = "line " + std::to_string(line.nNumber) + " (" + (line.nGateway ? "gw " : "") + line.verb + " " +
               line.rest + "): " + why;
      // The message is already built, so an error from a delayed step is dropped here in favour of
      // the line that failed first in the script. The join still has to happen before returning,
      // as the threads use this runner.
      JoinLater(&why);
      return false;
    }
  }
  std::string why;
  // A script whose lines all passed still fails if a delayed step went wrong, and this also waits
  // for delays that are still running.
  if (!JoinLater(&why)) {
    *error = "a delayed gateway step: " + why;
    return false;
  }
  return true;
}

bool ScriptRunner::Later(CGatewayEmulator& gateway, const ScriptLine& line, std::string* why) {
  long ms = 0;
  if (line.words.size() < 2 || !ToInt(line.words[0], &ms) || ms < 0)
    return Expect(false, "after takes a delay in ms and a gateway step", why);
  // The inner step is a copy because the thread may outlive the caller's line. From "after 500
  // push x" it gets verb "push", words {"x"} and rest "x", so GatewayStep sees it as if it had
  // been written directly.
  ScriptLine step = line;
  step.verb = line.words[1];
  step.words.assign(line.words.begin() + 2, line.words.end());
  step.rest = TextAfter(line, 2);
  // The gateway is captured by reference, which holds because each emulator sits behind its own
  // unique_ptr and is destroyed only after the join.
  m_later.emplace_back([this, &gateway, step, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // the delay the script asks for
    std::string error;
    if (!GatewayStep(gateway, step, &error)) {
      std::lock_guard<std::mutex> g(m_laterLock);
      // Only the first failure is kept, as later ones are often just its consequences.
      if (m_laterError.empty()) m_laterError = "line " + std::to_string(step.nNumber) + ": " + error;
    }
  });
  return true;
}

bool ScriptRunner::JoinLater(std::string* why) {
  for (auto& t : m_later)
    if (t.joinable()) t.join();
  m_later.clear();
  // Taken only after the joins: a failing step needs this lock to record its error, so joining
  // while holding it would deadlock.
  std::lock_guard<std::mutex> g(m_laterLock);
  if (m_laterError.empty()) return true;
  *why = m_laterError;
  // Cleared so that the next call, such as the one in the destructor, does not report the same
  // failure again.
  m_laterError.clear();
  return false;
}

bool ScriptRunner::Step(const ScriptLine& line, std::string* why) {
  if (line.verb == "config" || line.verb == "servers") return ConfigStep(line, why);
  // Placed after the configuration verbs because starting the emulators ends the configuration
  // phase.
  if (!EnsureGateways(why)) return false;
  // Gateway lines return before EnsureStarted, as does wait, so a script can prepare an emulator,
  // for example with refuse, before the client library runs at all.
  if (line.nGateway != 0) return GatewayStep(*m_gateways[static_cast<size_t>(line.nGateway - 1)], line, why);
  if (line.verb == "wait") {
    long ms = 0;
    if (!Number(line, 0, 0, &ms, why)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // a pause the script asks for
    return true;
  }
  if (!EnsureStarted(why)) return false;
  return ClientStep(line, why);
}

bool ScriptRunner::ConfigStep(const ScriptLine& line, std::string* why) {
  // The gateway count and m_config are read when the emulators and the library start, so a later
  // change would have no effect; it is refused instead of being ignored.
  if (m_bStarted || !m_gateways.empty()) return Expect(false, "configuration after the first step", why);
  long value = 0;
  if (line.verb == "servers") {
    if (!Number(line, 0, 1, &value, why)) return false;
    m_nGateways = static_cast<int>(value);
    return Expect(value >= 1 && value <= 3, "servers takes 1 to 3", why);
  }
  if (line.words.size() != 2 || !ToInt(line.words[1], &value))
    return Expect(false, "config takes a name and a number", why);
  const std::string& name = line.words[0];
  const int v = static_cast<int>(value);
  if (name == "timeout") m_config.nTimeout = v;
  else if (name == "keepalive-idle") m_config.nKeepAliveIdle = v;
  else if (name == "keepalive-wait") m_config.nKeepAliveWait = v;
  else if (name == "keepalive-misses") m_config.nKeepAliveMisses = v;
  else if (name == "push-queue") m_config.nPushQueueSize = v;
  else if (name == "answer-queue") m_config.nAnswerQueueSize = v;
  else return Expect(false, "unknown setting " + name, why);
  return true;
}

bool ScriptRunner::EnsureGateways(std::string* why) {
  if (!m_gateways.empty()) return true;
  for (int i = 0; i < m_nGateways; ++i) {
    auto gateway = std::make_unique<CGatewayEmulator>();
    std::string error;
    if (!gateway->Start(&error)) return Expect(false, "gateway " + std::to_string(i + 1) + ": " + error, why);
    // Appended in order, so index 0 is gateway 1, which is what Step relies on when it subtracts
    // one.
    m_gateways.push_back(std::move(gateway));
  }
  return true;
}

bool ScriptRunner::EnsureStarted(std::string* why) {
  if (m_bStarted) return true;
  const int init = ZRI_Init(&m_config);
  if (init != ZRI_OK) return ExpectCode(init, ZRI_OK, "ZRI_Init", why);
  const int start = ZRI_Start();
  if (start != ZRI_OK) return ExpectCode(start, ZRI_OK, "ZRI_Start", why);
  e2e::UseCompanyKey();
  // Set only once both calls have succeeded, since the destructor takes this flag as the sign that
  // there is a running client to close, stop and clean up.
  m_bStarted = true;
  return true;
}

ConnectParams ScriptRunner::Params() const {
  ConnectParams p{};
  for (size_t i = 0; i < 3; ++i) {
    // All three server entries are filled, repeating the last gateway when there are fewer: with
    // two gateways the entries hold the ports of 1, 2 and 2. At least one gateway must exist,
    // which Step ensures beforehand.
    const auto& gateway = m_gateways[std::min(i, m_gateways.size() - 1)];
    std::strcpy(p.servers[i].szHost, "127.0.0.1");
    p.servers[i].nPort = gateway->Port();
  }
  return p;
}

bool ScriptRunner::ClientStep(const ScriptLine& line, std::string* why) {
  const std::string& v = line.verb;
  long code = 0;
  if (v == "open" || v == "open-login") {
    long protocol = 1257;
    // The first number is the expected result code, 0 when left out. A script that gives
    // open-login its own text must write both numbers before it, because TextAfter skips exactly
    // two words.
    if (!Number(line, 0, 0, &code, why) || !Number(line, 1, 1257, &protocol, why)) return false;
    const std::string login = v == "open-login" ? TextAfter(line, 2) : e2e::kLoginCmd;
    const ConnectParams params = Params();
    char answer[8193] = {};
    const int r = ZRI_Open(0, &params, static_cast<int>(protocol), nullptr, 0, login.c_str(), answer, nullptr, -2);
    // Stored before the code is judged, so a script can expect a refused login and then inspect
    // the answer with login-answer-has.
    m_loginAnswer = answer;
    return ExpectCode(r, code, "ZRI_Open", why);
  }
  if (v == "close") {
    if (!Number(line, 0, 0, &code, why)) return false;
    return ExpectCode(ZRI_Close(0), code, "ZRI_Close", why);
  }
  if (v == "request" || v == "request-keep" || v == "send") {
    if (!Number(line, 0, 0, &code, why)) return false;
    const std::string request = TextAfter(line, 1);
    if (v == "send") return ExpectCode(ZRI_Send(0, request.c_str()), code, "ZRI_Send", why);
    char reply[8192] = {};
    // Both request verbs share this path and differ only in the second argument: 1 for request, 0
    // for request-keep.
    const int r = ZRI_SendAndWait(0, v == "request" ? 1 : 0, request.c_str(), reply, nullptr, -2);
    m_reply = reply;
    return ExpectCode(r, code, "ZRI_SendAndWait", why);
  }
  if (v == "fetch") {
    long timeout = 0;
    if (!Number(line, 0, 0, &code, why) || !Number(line, 1, 3000, &timeout, why)) return false;
    char buffer[8193] = {};
    // Index and length start at -1 so that a successful call that leaves them unwritten fails the
    // check below.
    int index = -1;
    int length = -1;
    const int r = ZRI_ReceivePush(&index, buffer, &length, nullptr, static_cast<int>(timeout));
    m_push = buffer;
    // Checked only on success. The length must match the text up to its terminator, so an embedded
    // NUL would also show up here.
    if (r == ZRI_OK && (length != static_cast<int>(m_push.size()) || index != 0))
      return Expect(false, "push length " + std::to_string(length) + " index " + std::to_string(index), why);
    return ExpectCode(r, code, "ZRI_ReceivePush", why);
  }
  const std::string text = TextAfter(line, 0);
  if (v == "login-answer-has")
    return Expect(m_loginAnswer.find(text) != std::string::npos, "login answer was " + Shown(m_loginAnswer), why);
  if (v == "reply-is") return Expect(m_reply == text, "reply was " + Shown(m_reply), why);
  if (v == "reply-starts") return Expect(m_reply.rfind(text, 0) == 0, "reply was " + Shown(m_reply), why);
  if (v == "push-is") return Expect(m_push == text, "push was " + Shown(m_push), why);
  if (v == "push-starts") return Expect(m_push.rfind(text, 0) == 0, "push was " + Shown(m_push), why);
  if (v == "push-count") {
    if (!Number(line, 0, 0, &code, why)) return false;
    // Pushes arrive on their own time, so the count is polled for up to 10 seconds. It has to
    // equal the number exactly, and the step passes the moment it does, without watching for
    // further pushes.
    const bool ok = e2e::WaitUntil([&] { return ZRI_GetPushCount() == code; }, kDefaultWithinMs);
    return Expect(ok, "push count is " + std::to_string(ZRI_GetPushCount()), why);
  }
  if (v == "dropped-count") {
    if (!Number(line, 0, 0, &code, why)) return false;
    const bool ok = e2e::WaitUntil([&] { return ZRI_GetDroppedPushCount() == code; }, kDefaultWithinMs);
    return Expect(ok, "dropped count is " + std::to_string(ZRI_GetDroppedPushCount()), why);
  }
  if (v == "status") {
    long within = 0;
    if (!Number(line, 0, 0, &code, why) || !Number(line, 1, kDefaultWithinMs, &within, why)) return false;
    const bool ok = e2e::WaitUntil([&] { return ZRI_GetStatus(0) == code; }, static_cast<int>(within));
    return Expect(ok, "status is " + std::to_string(ZRI_GetStatus(0)), why);
  }
  if (v == "status-stays") {
    long during = 0;
    if (!Number(line, 0, 0, &code, why) || !Number(line, 1, 2000, &during, why)) return false;
    // The reverse of status: it waits for a change and succeeds when none comes, so a passing step
    // takes the full time, 2000 ms unless the line says otherwise.
    const bool left = e2e::WaitUntil([&] { return ZRI_GetStatus(0) != code; }, static_cast<int>(during));
    return Expect(!left, "status became " + std::to_string(ZRI_GetStatus(0)), why);
  }
  if (v == "trace") {
    const bool ok = e2e::WaitUntil([&] { return e2e::TheRecorder().HasTrace(text); }, kDefaultWithinMs);
    return Expect(ok, "no trace with " + text, why);
  }
  if (v == "trace-count") {
    if (!Number(line, 0, 0, &code, why)) return false;
    // The needle follows the count, so the count cannot be left out when a needle is given.
    const std::string needle = TextAfter(line, 1);
    const bool ok = e2e::WaitUntil(
        [&] { return e2e::TheRecorder().CountTrace(needle) == static_cast<size_t>(code); }, kDefaultWithinMs);
    return Expect(ok, std::to_string(e2e::TheRecorder().CountTrace(needle)) + " traces with " + needle, why);
  }
  return Expect(false, "unknown client verb", why);
}

bool ScriptRunner::GatewayStep(CGatewayEmulator& gw, const ScriptLine& line, std::string* why) {
  const std::string& v = line.verb;
  long n = 0;
  const std::string text = TextAfter(line, 0);
  // Turns the emulator's result into a step result, so that a script which sends before the client
  // has connected fails here and not in a later expectation.
  auto sent = [&](bool ok) { return Expect(ok, "the gateway had no client to send to", why); };
  if (v == "after") return Later(gw, line, why);
  if (v == "push") return sent(gw.Push(text));
  if (v == "push-numbered") {
    if (!Number(line, 0, 1, &n, why)) return false;
    return sent(gw.PushNumbered(static_cast<int>(n), 12345, true) != 0);
  }
  if (v == "heartbeat") return sent(gw.SendHeartbeat());
  if (v == "drop") return sent(gw.DropLink());
  if (v == "drop-mid-frame") return sent(gw.DropMidFrame());
  if (v == "garbage") {
    if (!Number(line, 0, 64, &n, why)) return false;
    return sent(gw.SendGarbage(static_cast<size_t>(n)));
  }
  if (v == "overlong") return sent(gw.SendOverlong());
  if (v == "bad-header-crc") return sent(gw.SendBadCrc(false));
  if (v == "bad-body-crc") return sent(gw.SendBadCrc(true));
  if (v == "end-of-service") return sent(gw.PushEndOfService());
  if (v == "silent") {
    gw.SetSilent(text == "on");
    return Expect(text == "on" || text == "off", "silent takes on or off", why);
  }
  if (v == "refuse" || v == "ignore") {
    // A line without a number passes -1 on as the count.
    if (!Number(line, 0, -1, &n, why)) return false;
    gw.SetConnectPolicy(v == "refuse" ? GatewayConnectPolicy::kRefuse : GatewayConnectPolicy::kIgnore,
                        static_cast<int>(n));
    return true;
  }
  if (v == "accept") {
    gw.SetConnectPolicy(GatewayConnectPolicy::kAccept);
    return true;
  }
  if (v == "down") {
    gw.Stop();
    return true;
  }
  if (v == "answer") {
    if (!Number(line, 0, 0, &n, why)) return false;
    gw.SetAnswer(static_cast<int>(n), TextAfter(line, 1));
    return true;
  }
  if (v == "answer-mode") {
    if (text == "normal") gw.SetAnswerMode(GatewayAnswerMode::kNormal);
    else if (text == "never") gw.SetAnswerMode(GatewayAnswerMode::kNever);
    else if (text == "wildcard") gw.SetAnswerMode(GatewayAnswerMode::kWildcard);
    else return Expect(false, "answer-mode takes normal, never or wildcard", why);
    return true;
  }
  if (v == "answer-delay" || v == "non-matching" || v == "login-delay" || v == "handshake-length" ||
      v == "heartbeat-every") {
    if (!Number(line, 0, 0, &n, why)) return false;
    // These verbs share one numeric argument, and leaving it out sets the value to 0.
    const int value = static_cast<int>(n);
    if (v == "answer-delay") gw.SetAnswerDelay(value);
    if (v == "non-matching") gw.SetNonMatchingBefore(value);
    if (v == "login-delay") gw.SetLoginDelay(value);
    if (v == "handshake-length") gw.SetHandshakeAnswerLength(value);
    if (v == "heartbeat-every") gw.SetHeartbeatEvery(value);
    return true;
  }
  if (v == "login") {
    if (text == "reject") gw.SetLoginMode(GatewayLoginMode::kRejectAll);
    else if (text == "accept") gw.SetLoginMode(GatewayLoginMode::kAcceptAll);
    else return Expect(false, "login takes accept or reject", why);
    return true;
  }
  // Expectations on what the gateway saw; counts are "at least", within 10 s.
  if (v == "got") {
    // Asks for the packets afresh on each poll. Handshake packets are left out and the text must
    // match in full, not just in part.
    auto seen = [&] {
      for (const auto& p : gw.Packets())
        if (!p.bHandshake && p.text == text) return true;
      return false;
    };
    if (e2e::WaitUntil(seen, kDefaultWithinMs)) return true;
    // Lists the other packets that did arrive, each shortened, so a near miss can be seen in the
    // message.
    std::string got;
    for (const auto& p : gw.Packets())
      if (!p.bHandshake) got += " [" + Shown(p.text) + "]";
    return Expect(false, "no packet " + Shown(text) + "; got" + got, why);
  }
  if (v == "heartbeats" || v == "heartbeat-replies" || v == "logins" || v == "connections" ||
      v == "requests") {
    if (!Number(line, 0, 1, &n, why)) return false;
    // Evaluated again on every poll and once more for the message, which may therefore show a
    // newer number than the last comparison. Heartbeats are the packets with nType 2.
    auto count = [&]() -> long {
      if (v == "logins") return gw.LoginCount();
      if (v == "connections") return gw.ConnectionCount();
      if (v == "requests") return gw.RequestCount();
      if (v == "heartbeat-replies") return static_cast<long>(gw.HeartbeatReplies().size());
      long beats = 0;
      for (const auto& p : gw.Packets())
        if (p.nType == 2) ++beats;
      return beats;
    };
    const bool ok = e2e::WaitUntil([&] { return count() >= n; }, kDefaultWithinMs);
    return Expect(ok, v + " " + std::to_string(count()), why);
  }
  if (v == "logins-exactly" || v == "connections-exactly") {
    if (!Number(line, 0, 0, &n, why)) return false;
    // Read once without waiting, unlike the verbs above. A script has to let things settle first,
    // for instance with logins or wait, or it may compare too early.
    const long got = v == "logins-exactly" ? gw.LoginCount() : gw.ConnectionCount();
    return Expect(got == n, v + " " + std::to_string(got), why);
  }
  if (v == "no-violations") {
    // One result serves both the test and the message, so front() is called only on a list known
    // to hold something; just the first violation is reported.
    const auto violations = gw.Violations();
    return Expect(violations.empty(), violations.empty() ? "" : violations.front(), why);
  }
  return Expect(false, "unknown gateway verb", why);
}

}  // namespace acceptance
