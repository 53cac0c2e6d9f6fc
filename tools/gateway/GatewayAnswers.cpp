/*
 * Turns a client's login command or request into the texts that answer it and sends them after the
 * configured delay. HandleLogin and HandleRequest split the text at '|', take what they need from
 * the shared settings under m, and pass finished texts to AnswerAndCount. That writes at once or
 * queues them on the session, from where FlushScheduled sends them in request order; both ways end
 * in WriteAnswersLocked. The send lock is taken before m, so code that holds m must not start a
 * write.
 */
#include "GatewayImpl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/Text.h"

namespace {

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

bool IsLoginFunction(int f) { return f == 6011 || f == 5501 || f == 61; }

// Appends the template to out with every "{N}" (one to four digits)
// replaced by field N of the request; the text between them is copied in
// runs.
void ExpandInto(std::string& out, const std::string& tmpl, const CSList& request) {
  // Text before copied is already in out. A brace that opens no valid field leaves copied alone
  // and so goes out as text: "{{3}" gives "{" and field 3. Only the template is searched, so
  // braces inside a field's value are not expanded.
  size_t copied = 0;
  for (size_t open = tmpl.find('{'); open != std::string::npos; open = tmpl.find('{', open + 1)) {
    const size_t close = tmpl.find('}', open + 1);
    // "{1234}" has its braces 5 apart, the widest accepted; the limit also keeps stoi within
    // range.
    if (close == std::string::npos || close == open + 1 || close - open > 5 ||
        !std::all_of(tmpl.begin() + static_cast<long>(open) + 1, tmpl.begin() + static_cast<long>(close),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    out.append(tmpl, copied, open - copied);
    out += Field(request, std::stoi(tmpl.substr(open + 1, close - open - 1)));
    copied = close + 1;
    open = close;
  }
  out.append(tmpl, copied, std::string::npos);
}

std::string Expand(const std::string& tmpl, const CSList& request) {
  std::string out;
  out.reserve(tmpl.size());
  ExpandInto(out, tmpl, request);
  return out;
}

}  // namespace

// Collects leading pushes, answers, trailing pushes and the rule's own pushes in one buffer, so
// that they leave in one write. The caller holds the send lock but not m, which is taken here for
// short reads.
bool CGatewayEmulator::Impl::WriteAnswersLocked(Session& s, uint32_t seq, const std::vector<std::string>& texts,
                                                bool loginAnswer, const std::vector<std::string>& pushes) {
  int before = 0;
  int after = 0;
  int function = 0;
  // A login answer gets none of the surrounding pushes: both counts stay 0.
  if (!loginAnswer) {
    std::lock_guard<std::mutex> lock(m);
    before = nPushesBeforeAnswers;
    after = nPushesAfterAnswers;
    function = nPushesAroundFunction;
  }
  std::vector<uint8_t> bytes;
  if (before > 0) AppendPushesLocked(s, before, function, {}, 0, bytes);
  for (const std::string& text : texts) AppendPacketLocked(s, PacketType::kData, seq, text, bytes);
  if (after > 0) AppendPushesLocked(s, after, function, {}, 0, bytes);
  for (const std::string& text : pushes) {
    uint32_t pushSeq;
    {
      std::lock_guard<std::mutex> lock(m);
      // Answers repeat the seq of their request, while each push takes the next number of the
      // emulator's own sequence.
      pushSeq = ++nPushSeq;
    }
    AppendPacketLocked(s, PacketType::kData, pushSeq, text, bytes);
  }
  const bool written =
      WriteLocked(s, bytes, loginAnswer ? GatewayTricklePart::kLoginAnswer : GatewayTricklePart::kAnswers);
  const uint64_t pushed = static_cast<uint64_t>(before + after) + pushes.size();
  // Pushes count once the write has succeeded; a failed write adds none.
  if (written && pushed > 0) CountPushes(pushed);
  return written;
}

// Takes m itself, so it must be called without it. With the default texts an accepted login reads
// "A|<f1>|<f2>|Y|OK".
std::string CGatewayEmulator::Impl::LoginAnswer(const CSList& cmd, bool accepted) {
  std::lock_guard<std::mutex> lock(m);
  return CutText("A|" + Field(cmd, 1) + "|" + Field(cmd, 2) + "|" + (accepted ? "Y|" + loginAccepted : "N|" + loginRejected),
                 kMaxText);
}

bool CGatewayEmulator::Impl::CheckLogin(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(m);
  switch (loginMode) {
    case GatewayLoginMode::kAcceptAll: return true;
    case GatewayLoginMode::kRejectAll: return false;
    case GatewayLoginMode::kCheck: break;
  }
  if (users.empty()) return true;
  const auto it = users.find(user);
  return it != users.end() && it->second == password;
}

// Appends without sorting by due time. A request at 0 ms with delay 50 and one at 5 ms with delay
// 10 both go out at about 50 ms, because FlushScheduled looks no further than the front.
void CGatewayEmulator::Impl::Schedule(Session& s, int delayMs, uint32_t seq, std::vector<std::string> texts,
                                      bool loginAnswer, std::vector<std::string> pushes) {
  if (delayMs < 0 || texts.empty()) return;  // never, or nothing to write
  s.scheduled.push_back(
      {Clock::now() + std::chrono::milliseconds(delayMs), seq, std::move(texts), loginAnswer, std::move(pushes)});
}

void CGatewayEmulator::Impl::FlushScheduled(Session& s) {
  const auto now = Clock::now();
  while (!s.scheduled.empty() && s.scheduled.front().due <= now) {
    Session::Scheduled item = std::move(s.scheduled.front());
    s.scheduled.pop_front();
    // While silent, a due answer is dropped for good, not kept until the silence ends.
    if (Silent()) continue;
    const AnswerTurn turn(s);
    // A push that sees the flag waits for the send lock, so it follows.
    if (item.bLoginAnswer) s.bLoginAnswered = true;
    WriteAnswersLocked(s, item.nSeq, item.texts, item.bLoginAnswer, item.pushes);
  }
}

void CGatewayEmulator::Impl::HandleLogin(Session& s, const std::string& text, uint32_t seq) {
  CSList cmd;
  cmd.Split(text.c_str(), '|');
  const int function = ParseDecimal(cmd.GetBuff(3));
  // A wrong function number is recorded, yet the text is still handled as a login.
  if (!IsLoginFunction(function)) Violation(s, "first request is no login command (function " + Field(cmd, 3) + ")");
  // Function 61 carries user and password in fields 7 and 8, the others in 6 and 7. An empty field
  // reads as one blank, which Trimmed turns back into an empty string.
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
  // Set for a rejected login too, and before a delayed answer has gone out.
  s.bLoginSeen = true;
  s.loginTime = Clock::now();
  s.lastOwnHeartbeat = s.loginTime;
  Event("login on connection " + std::to_string(s.nNumber) + " user " + user + ": " + (accepted ? "Y" : "N"));
  // The lambda runs with m already held by AnswerAndCount; locking m inside it would deadlock.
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

// Runs count exactly once, under m, whether or not an answer is ever written. An answer goes out
// directly only if it has no delay and nothing is queued before it; otherwise it joins the queue,
// so that it cannot overtake an earlier one. A negative delay is counted here and then discarded
// by Schedule.
void CGatewayEmulator::Impl::AnswerAndCount(Session& s, int delayMs, uint32_t seq, std::vector<std::string> answers,
                                            const std::function<void()>& count, bool loginAnswer,
                                            std::vector<std::string> pushes) {
  if (delayMs != 0 || !s.scheduled.empty() || Silent() || answers.empty()) {
    {
      std::lock_guard<std::mutex> lock(m);
      count();
    }
    cv.notify_all();
    Schedule(s, delayMs, seq, std::move(answers), loginAnswer, std::move(pushes));
    return;
  }
  const AnswerTurn turn(s);
  // A push that sees the flag waits for the send lock, so it follows the
  // login answer written under it.
  if (loginAnswer) s.bLoginAnswered = true;
  {
    std::lock_guard<std::mutex> lock(m);
    // Counted while the send lock is held: a thread that wakes on the new count and pushes has to
    // wait until this answer is written.
    count();
  }
  cv.notify_all();
  WriteAnswersLocked(s, seq, answers, loginAnswer, pushes);
}

// Copies all settings for one request under a single lock, so a setter called meanwhile affects
// the next request and never half of this one.
CGatewayEmulator::Impl::AnswerPlan CGatewayEmulator::Impl::PlanAnswer(int function) {
  std::lock_guard<std::mutex> lock(m);
  AnswerPlan plan;
  plan.mode = answerMode;
  const auto it = answers.find(function);
  plan.tmpl = it != answers.end() ? it->second : defaultAnswer;
  plan.nNonMatching = nNonMatchingBefore;
  plan.nParts = nAnswerParts;
  plan.nCopies = nAnswerCopies;
  plan.bDelayDrawn = nAnswerDelayMaxMs > nAnswerDelayMinMs;
  // Drawn even if a rule overrides it below, so adding a rule for one function does not shift the
  // seeded delays of the others.
  plan.nDelayMs = NextAnswerDelayLocked();
  const auto rule = functionRules.find(function);
  if (rule != functionRules.end()) {
    if (rule->second.nDelayMs >= 0) {
      plan.nDelayMs = rule->second.nDelayMs;
      plan.bDelayDrawn = false;
    }
    if (rule->second.nParts > 0) plan.nParts = rule->second.nParts;
    plan.pushesAfter = rule->second.pushesAfter;
  }
  return plan;
}

// The caller holds m. Both ends are included: 10 to 12 gives a span of 3 and the delays 10, 11 or
// 12. Equal limits return early and use up no random number.
int CGatewayEmulator::Impl::NextAnswerDelayLocked() {
  if (nAnswerDelayMaxMs <= nAnswerDelayMinMs) return nAnswerDelayMinMs;
  const uint32_t span = static_cast<uint32_t>(nAnswerDelayMaxMs - nAnswerDelayMinMs) + 1;
  return nAnswerDelayMinMs + static_cast<int>(answerDelayRng() % span);
}

// Returns the texts in sending order: non-matching answers first, then the parts, with copies side
// by side. One non-matching answer, 3 parts and 2 copies make 2 + 6 = 8 texts.
std::vector<std::string> CGatewayEmulator::Impl::AnswerTexts(const CSList& req, const AnswerPlan& plan) {
  std::vector<std::string> texts;
  if (plan.mode == GatewayAnswerMode::kNever) return texts;
  const auto add = [&](const std::string& text) { texts.insert(texts.end(), static_cast<size_t>(plan.nCopies), text); };
  // The answer is built in one string: its head, then the template expanded
  // behind it.
  const bool wildcard = plan.mode == GatewayAnswerMode::kWildcard;
  const std::string f1 = wildcard ? kWildcard1 : Field(req, 1);
  const std::string f2 = wildcard ? kWildcard2 : Field(req, 2);
  std::string answer;
  answer.reserve(4 + f1.size() + f2.size() + plan.tmpl.size());
  answer.append("A|").append(f1).append(1, '|').append(f2).append(1, '|');
  // Kept as an offset because expanding the template may move the string's buffer. The view made
  // from it is valid until answer is changed or moved, so the non-matching answers are built
  // first.
  const size_t bodyAt = answer.size();
  ExpandInto(answer, plan.tmpl, req);
  const std::string_view body(answer.data() + bodyAt, answer.size() - bodyAt);
  for (int i = 0; i < plan.nNonMatching; ++i) {
    std::string other = "A|X" + Trimmed(Field(req, 1)) + "|" + Field(req, 2) + "|";
    other.append(body);
    add(CutText(std::move(other), kMaxText));
  }
  if (plan.nParts == 1) {
    if (answer.size() > kMaxText) answer.resize(kMaxText);
    if (plan.nCopies == 1) {
      texts.push_back(std::move(answer));
    } else {
      add(answer);
    }
    return texts;
  }
  for (int k = 1; k <= plan.nParts; ++k) {
    // The part number survives a cut: it is what tells the parts apart.
    char number[24];
    std::snprintf(number, sizeof(number), "|%d/%d", k, plan.nParts);
    // The cut leaves room for the suffix: "|2/3" takes 4 bytes, so the answer keeps at most
    // kMaxText - 4.
    add(CutText(answer, kMaxText - std::strlen(number)) + number);
  }
  return texts;
}

// In kNever mode the pushes are left out along with the answers they would follow.
std::vector<std::string> CGatewayEmulator::Impl::PushTextsAfter(const CSList& req, const AnswerPlan& plan) {
  std::vector<std::string> texts;
  if (plan.mode == GatewayAnswerMode::kNever) return texts;
  for (const std::string& tmpl : plan.pushesAfter) texts.push_back(CutText(Expand(tmpl, req), kMaxText));
  return texts;
}

// The texts are complete before AnswerAndCount is called, so a delayed answer keeps the template
// and fields of its request even if the settings change while it waits.
void CGatewayEmulator::Impl::HandleRequest(Session& s, const std::string& text, uint32_t seq) {
  CSList req;
  req.Split(text.c_str(), '|');
  const AnswerPlan plan = PlanAnswer(ParseDecimal(req.GetBuff(3)));
  if (options.bVerbose) {
    Event("request on connection " + std::to_string(s.nNumber) + ": " + text);
    if (plan.bDelayDrawn) {
      Event("answer on connection " + std::to_string(s.nNumber) + " delayed " + std::to_string(plan.nDelayMs) + " ms");
    }
  }
  AnswerAndCount(s, plan.nDelayMs, seq, AnswerTexts(req, plan), [&] { ++nRequests; }, false,
                 PushTextsAfter(req, plan));
}
