// Conversation scripts: one file per client behaviour, played between the
// interface core and gateway emulators on 127.0.0.1. The format is in
// tests/acceptance/README.md.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GatewayEmulator.h"
#include "ZRInterM.h"

namespace acceptance {

struct ScriptLine {
  int nNumber = 0;                 // line number in the file
  int nGateway = 0;                // 0: a client line; 1..3: the gateway it addresses
  std::string verb;
  std::vector<std::string> words;  // the words after the verb
  std::string rest;                // the text after the verb, as written
};

// Reads a script (UTF-8, converted to GBK); false with a reason when a line
// cannot be parsed.
bool ParseScript(const std::string& text, std::vector<ScriptLine>* lines, std::string* error);

class ScriptRunner {
 public:
  ScriptRunner();
  ~ScriptRunner();
  // Plays every line; false with the failing line and the reason in *error.
  bool Run(const std::vector<ScriptLine>& lines, std::string* error);

 private:
  bool Step(const ScriptLine& line, std::string* why);
  bool ConfigStep(const ScriptLine& line, std::string* why);
  bool ClientStep(const ScriptLine& line, std::string* why);
  bool GatewayStep(CGatewayEmulator& gateway, const ScriptLine& line, std::string* why);
  bool EnsureStarted(std::string* why);
  bool EnsureGateways(std::string* why);
  // "gw after MS VERB ...": the gateway step runs on its own thread MS later.
  bool Later(CGatewayEmulator& gateway, const ScriptLine& line, std::string* why);
  bool JoinLater(std::string* why);
  ConnectParams Params() const;

  InterfaceConfig m_config{};
  int m_nGateways = 1;
  bool m_bStarted = false;
  std::vector<std::unique_ptr<CGatewayEmulator>> m_gateways;
  std::string m_loginAnswer;
  std::string m_reply;
  std::string m_push;
  std::vector<std::thread> m_later;
  std::mutex m_laterLock;
  std::string m_laterError;
};

}  // namespace acceptance
