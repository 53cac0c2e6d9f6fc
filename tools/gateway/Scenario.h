// Scenario files of the gateway emulator: what it answers, how late and in
// how many parts, what it pushes and when, whom it lets in, and which faults
// it plays on a schedule or after the Nth request. The lines are the
// gateway lines of the acceptance scripts (tests/acceptance) without "gw",
// plus lines per function number and the triggers "after", "every" and
// "on-request"; docs/gateway.md describes them.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GatewayEmulator.h"

namespace gateway {

// One step: a verb, its numbers and its text (already converted for the wire).
struct ScenarioStep {
  int nLine = 0;
  std::string verb;
  int nFunction = 0;  // the verbs per function number
  long nValue = 0;    // the number of the verbs that take one
  std::string text;   // template, push text, user name...
  std::string text2;  // password of "user"
};

struct ScenarioTrigger {
  enum class Kind { kAfter, kEvery, kOnRequest };
  Kind kind = Kind::kAfter;
  long nAmount = 0;  // milliseconds after the first login (after, every), or a request count (on-request)
  ScenarioStep step;
};

struct Scenario {
  std::vector<ScenarioStep> setup;         // applied before the gateway serves
  std::vector<ScenarioTrigger> triggers;  // played while it serves
};

// Converts a text of the file for the wire; false when it cannot be.
using ScenarioTextConverter = std::function<bool(const std::string& in, std::string& out)>;

// Parses the text of a scenario file. Every bad line is reported in errors
// as "<name>:<line>: <what is wrong>"; the scenario is usable only when
// errors stays empty.
Scenario ParseScenario(const std::string& text, const std::string& name, const ScenarioTextConverter& toWire,
                       std::vector<std::string>& errors);

// Plays a scenario on an emulator: the set-up at once (call before Start),
// the triggers from Start() on a thread of its own. "after" and "every"
// count from the first login; "on-request N" fires once the emulator has
// counted N requests (an answer written at once is out before the step).
// Stop() (or the destructor) ends the thread.
class CScenarioPlayer {
 public:
  CScenarioPlayer(CGatewayEmulator& gateway, Scenario scenario);
  ~CScenarioPlayer();
  CScenarioPlayer(const CScenarioPlayer&) = delete;
  CScenarioPlayer& operator=(const CScenarioPlayer&) = delete;

  void Start();
  void Stop();
  int StepsPlayed() const;  // triggered steps played so far

 private:
  void Apply(const ScenarioStep& step);
  void Run();
  bool WaitForStop(int ms);  // true once stopping

  CGatewayEmulator& m_gateway;
  Scenario m_scenario;
  std::map<std::string, std::string> m_users;
  std::map<int, GatewayFunctionRule> m_rules;
  mutable std::mutex m_mutex;
  std::condition_variable m_stopCv;
  bool m_bStop = false;
  int m_nPlayed = 0;
  std::thread m_thread;
};

}  // namespace gateway
