// A test of a host's own, as a user of the installed emulator writes it:
// libZRIGateway plays a scenario, libZRInterB2C logs in against it and sends
// an order whose fill the scenario pushes after the answer. Prints "ok" and
// exits 0 when everything arrived as the scenario says.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GatewayEmulator.h"
#include "Scenario.h"
#include "ZRInterB2C.h"

namespace {

const char kScenario[] =
    "user CUST001 secret\n"
    "answer 3001 {3}|Y|ORD-{1}\n"
    "push-after 3001 B|||3101|ORD-{1}|filled\n";

bool Fail(const char* what) {
  std::fprintf(stderr, "consumer-gateway: %s\n", what);
  return false;
}

bool Run() {
  std::vector<std::string> errors;
  const auto asIs = [](const std::string& in, std::string& out) {
    out = in;
    return true;
  };
  gateway::Scenario scenario = gateway::ParseScenario(kScenario, "inline", asIs, errors);
  if (!errors.empty()) return Fail(errors.front().c_str());
  CGatewayEmulator emulator;
  gateway::CScenarioPlayer player(emulator, std::move(scenario));
  std::string why;
  if (!emulator.Start(&why)) return Fail(why.c_str());
  player.Start();
  if (ZRI_InitSystem_B2C() != ZRI_OK || ZRI_Start_B2C() != ZRI_OK) return Fail("init or start");
  static char loginAnswer[8193];
  int r = ZRI_Open_B2C("ZRInter Futures", "127.0.0.1", emulator.Port(), 0, "", 0, "", "",
                       "R|1|1|6011||X|CUST001|secret", loginAnswer);
  if (r != ZRI_OK || std::strstr(loginAnswer, "|Y|") == nullptr) return Fail("login");
  static char answer[8192];
  r = ZRI_SendToServer_B2C("R|2|1|3001||X|CUST001", answer);
  if (r != ZRI_OK || std::strcmp(answer, "A|2|1|3001|Y|ORD-2") != 0) return Fail("answer");
  static char push[8192];
  int length = 0;
  // Waits at most the library's 15 s for the fill pushed right after the answer.
  if (ZRI_ReceivePushData_B2C(push, &length) != ZRI_OK || std::strstr(push, "|4101|ORD-2|filled") == nullptr) {
    return Fail("pushed fill");
  }
  ZRI_Close_B2C();
  ZRI_Stop_B2C();
  ZRI_CleanUp_B2C();
  return true;
}

}  // namespace

int main() {
  if (!Run()) return 1;
  std::printf("ok %s\n", ZRI_VERSION_STRING);
  return 0;
}
