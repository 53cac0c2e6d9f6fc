/*
 * Turns a scenario text into steps and plays them on the emulator. ParseScenario goes through the
 * lines, and the verb table tells ParseStep which arguments to read. Untriggered lines become
 * setup, which the CScenarioPlayer constructor applies at once; the others, and push-rate, become
 * triggers that a thread begun by Start fires after the first login. The parsing functions return
 * an empty string for success or else what is wrong, so one bad line does not hide the next.
 * m_mutex guards the stop flag and the count of played steps.
 */
#include "Scenario.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "AnswerTable.h"

namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxMs = 3600000;               // an hour: the longest time a line may name
constexpr long kMinEveryMs = 10;               // "every" more often would only spin
constexpr int kRequestPollMs = 5;              // how often an "on-request" trigger looks at the count
constexpr int kLoginPollMs = 50;               // how often the player looks for the first login
constexpr int kMaxRate = 1000000;              // as --push-rate
constexpr int kPushRateCount = 1000000000;     // a scenario's push stream runs until the end
constexpr int kPushFunction = 12345;           // function of numbered pushes

// What follows a verb.
enum class Args {
  kNone,            // drop
  kOnOff,           // silent on|off
  kNumber,          // answer-delay MS
  kOptionalNumber,  // garbage [N]
  kText,            // push TEXT
  kLoginMode,       // login accept|reject|check
  kFunctionText,    // answer FUNCTION TEMPLATE
  kFunctionNumber,  // delay FUNCTION MS
  kUser,            // user NAME PASSWORD
  kNumberText,      // push-rate N [TEXT]
};

struct VerbDef {
  const char* name;
  Args args;
  // Consulted only for shapes with a ranged number; the other rows leave both at 0.
  long low, high;      // range of the number
  bool bTriggerOnly;   // a fault or a send: needs after/every/on-request
};

// Drives both the parsing and the list of known verbs in error texts. A verb added here also needs
// a branch in CScenarioPlayer::Apply, which does nothing for a name it does not know.
constexpr VerbDef kVerbs[] = {
    {"user", Args::kUser, 0, 0, false},
    {"login", Args::kLoginMode, 0, 0, false},
    {"login-delay", Args::kNumber, -1, kMaxMs, false},
    {"answer", Args::kFunctionText, 0, 0, false},
    {"default-answer", Args::kText, 0, 0, false},
    {"error", Args::kFunctionText, 0, 0, false},
    {"delay", Args::kFunctionNumber, 0, kMaxMs, false},
    {"parts", Args::kFunctionNumber, 1, 1000, false},
    {"push-after", Args::kFunctionText, 0, 0, false},
    {"answer-delay", Args::kNumber, 0, kMaxMs, false},
    {"answer-parts", Args::kNumber, 1, 1000, false},
    {"heartbeat-every", Args::kNumber, 0, kMaxMs, false},
    {"silent", Args::kOnOff, 0, 0, false},
    {"heartbeats-unanswered", Args::kOnOff, 0, 0, false},
    {"push-rate", Args::kNumberText, 1, kMaxRate, false},
    {"stop-pushes", Args::kNone, 0, 0, true},
    {"push", Args::kText, 0, 0, true},
    {"push-numbered", Args::kNumber, 1, 100000, true},
    {"heartbeat", Args::kNone, 0, 0, true},
    {"drop", Args::kNone, 0, 0, true},
    {"drop-mid-frame", Args::kNone, 0, 0, true},
    {"garbage", Args::kOptionalNumber, 1, 65536, true},
    {"end-of-service", Args::kNone, 0, 0, true},
    {"refuse", Args::kNumber, 1, kMaxMs, true},
    {"ignore", Args::kNumber, 1, kMaxMs, true},
};

// The result points into the static table, so it stays valid; null means an unknown verb.
const VerbDef* FindVerb(const std::string& name) {
  for (const VerbDef& def : kVerbs) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

// The first word of rest, taken off it with the blanks after it.
std::string TakeWord(std::string& rest) {
  // From "  500 push a b" this returns "500" and leaves "push a b". Blanks behind the last word go
  // as well, so an empty rest means that nothing follows.
  const size_t start = rest.find_first_not_of(" \t");
  if (start == std::string::npos) {
    rest.clear();
    return {};
  }
  const size_t end = rest.find_first_of(" \t", start);
  std::string word = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t next = end == std::string::npos ? std::string::npos : rest.find_first_not_of(" \t", end);
  rest = next == std::string::npos ? std::string{} : rest.substr(next);
  return word;
}

// Accepts only digits with an optional leading minus, so "5ms" and "+5" are refused. out is left
// untouched on failure.
bool ParseNumber(const std::string& text, long low, long high, long& out) {
  if (text.empty() || text.size() > 12) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const long value = std::stol(text);
  if (value < low || value > high) return false;
  out = value;
  return true;
}

std::string Range(long low, long high) { return "from " + std::to_string(low) + " to " + std::to_string(high); }

std::string VerbList() {
  std::string list;
  for (const VerbDef& def : kVerbs) list += std::string(list.empty() ? "" : ", ") + def.name;
  return list;
}

// Parses one step from rest (after its verb); "" or what is wrong.
std::string ParseStep(const VerbDef& def, std::string rest, const ScenarioTextConverter& toWire, ScenarioStep& step) {
  // These helpers share rest and step: words come off the front of rest, so the order of calls in
  // a case is the order of the arguments on the line. Escapes are resolved before the text is
  // converted for the wire.
  const auto wireText = [&](const std::string& in, std::string& out) -> std::string {
    if (in.empty()) return std::string(def.name) + " needs a text";
    if (!toWire(UnescapeTemplate(in), out)) return "the text is not UTF-8 that GBK can hold";
    return {};
  };
  const auto function = [&]() -> std::string {
    long f = 0;
    const std::string word = TakeWord(rest);
    if (!ParseNumber(word, 0, 99999999, f)) return std::string(def.name) + " needs a function number first, not \"" + word + "\"";
    step.nFunction = static_cast<int>(f);
    return {};
  };
  const auto number = [&](const std::string& word) -> std::string {
    if (!ParseNumber(word, def.low, def.high, step.nValue)) {
      return std::string(def.name) + " takes a whole number " + Range(def.low, def.high) +
             (word.empty() ? "" : ", not \"" + word + "\"");
    }
    return {};
  };
  // rest has already lost the blanks after the last word, so trailing blanks are no error.
  const auto nothingAfter = [&]() -> std::string {
    return rest.empty() ? std::string{} : "unexpected \"" + rest + "\" after " + def.name;
  };
  std::string why;
  switch (def.args) {
    case Args::kNone: return nothingAfter();
    case Args::kOnOff:
      step.text = TakeWord(rest);
      if (step.text != "on" && step.text != "off") return std::string(def.name) + " takes on or off";
      return nothingAfter();
    case Args::kNumber:
      if (!(why = number(TakeWord(rest))).empty()) return why;
      return nothingAfter();
    case Args::kOptionalNumber: {
      const std::string word = TakeWord(rest);
      if (word.empty()) {
        // The amount used when none is given; it does not pass through the range check.
        step.nValue = 64;
        return {};
      }
      if (!(why = number(word)).empty()) return why;
      return nothingAfter();
    }
    // The whole remainder counts as the text, inner and trailing blanks included.
    case Args::kText: return wireText(rest, step.text);
    case Args::kLoginMode:
      step.text = TakeWord(rest);
      if (step.text != "accept" && step.text != "reject" && step.text != "check") {
        return "login takes accept, reject or check";
      }
      return nothingAfter();
    case Args::kFunctionText:
      if (!(why = function()).empty()) return why;
      return wireText(rest, step.text);
    case Args::kFunctionNumber:
      if (!(why = function()).empty()) return why;
      if (!(why = number(TakeWord(rest))).empty()) return why;
      return nothingAfter();
    case Args::kUser: {
      // Two single words, so neither name nor password can hold a blank. They are converted for
      // the wire but, unlike other texts, not unescaped.
      const std::string name = TakeWord(rest);
      const std::string password = TakeWord(rest);
      if (name.empty() || password.empty() || !rest.empty()) return "user takes a name and a password";
      if (!toWire(name, step.text) || !toWire(password, step.text2)) return "the text is not UTF-8 that GBK can hold";
      return {};
    }
    case Args::kNumberText:
      if (!(why = number(TakeWord(rest))).empty()) return why;
      // The text may be left out, and step.text then stays empty.
      if (rest.empty()) return {};
      return wireText(rest, step.text);
  }
  return "unknown arguments";
}

// Parses "VERB ARGS"; "" or what is wrong.
std::string ParseVerbLine(std::string rest, const ScenarioTextConverter& toWire, ScenarioStep& step) {
  step.verb = TakeWord(rest);
  const VerbDef* def = FindVerb(step.verb);
  if (def == nullptr) return "unknown line \"" + step.verb + "\" (known: " + VerbList() + ", after, every, on-request)";
  return ParseStep(*def, rest, toWire, step);
}

// Parses one line that is neither blank nor a comment; "" or what is wrong.
std::string ParseLine(const std::string& line, int number, const ScenarioTextConverter& toWire, Scenario& scenario) {
  // Sorts one line into setup or triggers. "silent on" becomes a setup step, while "after 500
  // drop" becomes a trigger of kind kAfter with amount 500 and the step "drop". Nothing is added
  // to the scenario unless the whole line parses.
  std::string rest = line;
  const std::string first = TakeWord(rest);
  ScenarioTrigger trigger;
  trigger.step.nLine = number;
  const bool triggered = first == "after" || first == "every" || first == "on-request";
  if (!triggered) {
    ScenarioStep& step = trigger.step;
    const std::string why = ParseVerbLine(line, toWire, step);
    if (!why.empty()) return why;
    // Cannot be null here: ParseVerbLine has just found this verb.
    if (FindVerb(step.verb)->bTriggerOnly) {
      return step.verb + " happens at a time: write \"after MS " + step.verb + "\", \"every MS " + step.verb +
             "\" or \"on-request N " + step.verb + "\"";
    }
    // Stored with the trigger's default kind and amount, as the line names neither.
    if (step.verb == "push-rate") {
      // A stream started before a client is logged in would count pushes nobody gets.
      scenario.triggers.push_back(trigger);
    } else {
      scenario.setup.push_back(step);
    }
    return {};
  }
  const std::string amount = TakeWord(rest);
  trigger.kind = first == "after" ? ScenarioTrigger::Kind::kAfter
                 : first == "every" ? ScenarioTrigger::Kind::kEvery
                                    : ScenarioTrigger::Kind::kOnRequest;
  // "after 0" is allowed and fires as soon as the login is seen; "every" needs a period above
  // zero, and a request count starts at 1.
  const long low = trigger.kind == ScenarioTrigger::Kind::kAfter   ? 0
                   : trigger.kind == ScenarioTrigger::Kind::kEvery ? kMinEveryMs
                                                                   : 1;
  // A request count is not a time, so it has a limit of its own.
  const long high = trigger.kind == ScenarioTrigger::Kind::kOnRequest ? 1000000000 : kMaxMs;
  if (!ParseNumber(amount, low, high, trigger.nAmount)) {
    return first + " takes a whole number " + Range(low, high) + (amount.empty() ? "" : ", not \"" + amount + "\"");
  }
  if (rest.empty()) return first + " " + amount + " needs a step after it";
  // Looked at before the verb is parsed, so that a nested trigger gets its own message and not the
  // one for an unknown line.
  const std::string inner = rest.substr(0, rest.find_first_of(" \t"));
  if (inner == "after" || inner == "every" || inner == "on-request") return "a trigger cannot follow a trigger";
  // Verbs that are allowed as setup work here too, so "after 1000 silent on" changes a setting in
  // mid-run.
  const std::string why = ParseVerbLine(rest, toWire, trigger.step);
  if (!why.empty()) return why;
  scenario.triggers.push_back(trigger);
  return {};
}

}  // namespace

// Bad lines are left out of the result and listed in errors, so the caller has to look there
// before playing it. Blank and comment lines are counted too, which keeps the reported numbers
// equal to those in the text.
Scenario ParseScenario(const std::string& text, const std::string& name, const ScenarioTextConverter& toWire,
                       std::vector<std::string>& errors) {
  Scenario scenario;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // getline leaves the carriage return of a CRLF ending on the line, where it would become part
    // of a text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    // Only a # at the start of a line, after blanks at most, makes a comment; further on it
    // belongs to the text.
    if (start == std::string::npos || line[start] == '#') continue;
    const std::string why = ParseLine(line.substr(start), number, toWire, scenario);
    if (!why.empty()) errors.push_back(name + ":" + std::to_string(number) + ": " + why);
  }
  return scenario;
}

// Setup is applied here in the order of the text, so it is in force before Start is called. Only a
// reference to the gateway is kept, so the gateway must outlive the player.
CScenarioPlayer::CScenarioPlayer(CGatewayEmulator& gateway, Scenario scenario)
    : m_gateway(gateway), m_scenario(std::move(scenario)) {
  for (const ScenarioStep& step : m_scenario.setup) Apply(step);
}

CScenarioPlayer::~CScenarioPlayer() { Stop(); }

void CScenarioPlayer::Start() {
  // Does nothing when a thread is already there or when there is nothing to trigger.
  if (m_thread.joinable() || m_scenario.triggers.empty()) return;
  m_thread = std::thread([this] { Run(); });
}

// May be called more than once, and the destructor relies on it so that the thread never outlives
// the members it uses. The flag is set under the mutex, so a thread about to sleep in WaitForStop
// cannot miss the wake-up. It must not be called from the player's own thread, which cannot join
// itself.
void CScenarioPlayer::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
  }
  m_stopCv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

int CScenarioPlayer::StepsPlayed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nPlayed;
}

// True when a stop was asked for, false when the time ran out. With 0 it only looks at the flag; a
// negative time, which Run passes when a step is overdue, counts as 0.
bool CScenarioPlayer::WaitForStop(int ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_stopCv.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)), [this] { return m_bStop; });
}

void CScenarioPlayer::Run() {
  // Waits in short slices, so that Stop also works while no client has logged in.
  while (!m_gateway.WaitForLogin(1, kLoginPollMs)) {
    if (WaitForStop(0)) return;
  }
  // The times of "after" and "every" count from here, where the first login was noticed, and not
  // from Start.
  const Clock::time_point base = Clock::now();
  struct Pending {
    // Points into m_scenario.triggers, which must not change while the thread runs.
    const ScenarioTrigger* trigger;
    Clock::time_point due;  // after, every
    bool bDone = false;
  };
  std::vector<Pending> pending;
  for (const ScenarioTrigger& t : m_scenario.triggers) {
    pending.push_back({&t, base + std::chrono::milliseconds(t.nAmount)});
  }
  for (;;) {
    // Time and request count are read once per pass, so all triggers of a pass are judged by the
    // same values.
    const Clock::time_point now = Clock::now();
    const int requests = m_gateway.RequestCount();
    Clock::time_point next = now + std::chrono::milliseconds(kMaxMs);
    bool anyLeft = false;
    for (Pending& p : pending) {
      if (p.bDone) continue;
      const ScenarioTrigger& t = *p.trigger;
      // At least, not exactly: the count can jump past the amount between two looks.
      const bool due = t.kind == ScenarioTrigger::Kind::kOnRequest ? requests >= t.nAmount : now >= p.due;
      if (due) {
        // Called without m_mutex, so Stop can set its flag and StepsPlayed can answer while a step
        // is being carried out.
        Apply(t.step);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nPlayed;
        if (t.kind == ScenarioTrigger::Kind::kEvery) {
          // Moved on from the planned time and not from now, so delays do not add up. With a
          // period of 100 and a pass at 350, the step planned for 200 fires, the one for 300
          // follows in the next pass without a wait, and then comes 400.
          p.due += std::chrono::milliseconds(t.nAmount);
        } else {
          p.bDone = true;
        }
      }
      if (p.bDone) continue;
      anyLeft = true;
      next = std::min(next, t.kind == ScenarioTrigger::Kind::kOnRequest
                                ? now + std::chrono::milliseconds(kRequestPollMs)
                                : p.due);
    }
    // The thread ends by itself once all one-time triggers have fired; an "every", or a request
    // count never reached, keeps it running until Stop.
    if (!anyLeft) return;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    if (WaitForStop(static_cast<int>(wait))) return;
  }
}

// Runs in the constructor for setup and later on the player's thread. The two never overlap,
// because the thread starts only after construction, so m_users and m_rules need no lock.
void CScenarioPlayer::Apply(const ScenarioStep& step) {
  const std::string& v = step.verb;
  const int value = static_cast<int>(step.nValue);
  if (v == "user") {
    // The full table is passed on each time; a name given again replaces its password.
    m_users[step.text] = step.text2;
    m_gateway.SetUsers(m_users);
  } else if (v == "login") {
    m_gateway.SetLoginMode(step.text == "accept"   ? GatewayLoginMode::kAcceptAll
                           : step.text == "reject" ? GatewayLoginMode::kRejectAll
                                                   : GatewayLoginMode::kCheck);
  } else if (v == "login-delay") {
    m_gateway.SetLoginDelay(value);
  } else if (v == "answer") {
    m_gateway.SetAnswer(step.nFunction, step.text);
  } else if (v == "default-answer") {
    m_gateway.SetDefaultAnswer(step.text);
  } else if (v == "error") {
    // An error is an ordinary answer whose template starts with a fixed prefix: "error 110 No
    // funds" sets "{3}|N|No funds" for function 110.
    m_gateway.SetAnswer(step.nFunction, "{3}|N|" + step.text);
  } else if (v == "delay" || v == "parts" || v == "push-after") {
    // These verbs build up one rule per function, which is passed on whole each time: after "delay
    // 110 200", "parts 110 3" sends both values. A repeated delay or parts replaces the value,
    // while each push-after adds another push.
    GatewayFunctionRule& rule = m_rules[step.nFunction];
    if (v == "delay") rule.nDelayMs = value;
    if (v == "parts") rule.nParts = value;
    if (v == "push-after") rule.pushesAfter.push_back(step.text);
    m_gateway.SetFunctionRule(step.nFunction, rule);
  } else if (v == "answer-delay") {
    m_gateway.SetAnswerDelay(value);
  } else if (v == "answer-parts") {
    m_gateway.SetAnswerParts(value);
  } else if (v == "heartbeat-every") {
    m_gateway.SetHeartbeatEvery(value);
  } else if (v == "silent") {
    m_gateway.SetSilent(step.text == "on");
  } else if (v == "heartbeats-unanswered") {
    m_gateway.SetHeartbeatsUnanswered(step.text == "on");
  } else if (v == "push-rate") {
    // The running stream is stopped first, so a new rate replaces the old one.
    m_gateway.StopPushRate();
    m_gateway.StartPushRate(value, kPushRateCount, kPushFunction, step.text);
  } else if (v == "stop-pushes") {
    m_gateway.StopPushRate();
  } else if (v == "push") {
    m_gateway.Push(step.text);
  } else if (v == "push-numbered") {
    m_gateway.PushNumbered(value, kPushFunction, true);
  } else if (v == "heartbeat") {
    m_gateway.SendHeartbeat();
  } else if (v == "drop") {
    m_gateway.DropLink();
  } else if (v == "drop-mid-frame") {
    m_gateway.DropMidFrame();
  } else if (v == "garbage") {
    m_gateway.SendGarbage(static_cast<size_t>(value));
  } else if (v == "end-of-service") {
    m_gateway.PushEndOfService();
  } else if (v == "refuse" || v == "ignore") {
    // value is how long the policy lasts; once it runs out, the gateway accepts again.
    m_gateway.SetConnectPolicy(v == "refuse" ? GatewayConnectPolicy::kRefuse : GatewayConnectPolicy::kIgnore, value);
  }
}

}  // namespace gateway
