// zri-gateway: the gateway emulator as a program, for trying a client by hand
// or from scripts. Serves 127.0.0.1 until SIGINT or SIGTERM (or --run-seconds).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AnswerTable.h"
#include "GatewayEmulator.h"
#include "Gbk.h"
#include "port/FileSystem.h"

namespace {

std::atomic<bool> g_bStop{false};

extern "C" void OnSignal(int) { g_bStop = true; }

const char kUsage[] =
    "usage: zri-gateway [options]\n"
    "  --port N               port on 127.0.0.1 (0 = ephemeral, the default)\n"
    "  --company NAME         futures company whose name keys the codec (default \"ZRInter Futures\")\n"
    "  --user NAME:PASSWORD   accept this login (repeatable; none = accept every login)\n"
    "  --answers FILE         answer table: lines \"function|answer template\"\n"
    "  --default-answer TEXT  template for functions not in the table (default \"{3}|Y|OK\")\n"
    "  --answer-delay MS      delay every answer MS milliseconds; MIN-MAX: a random delay in that\n"
    "                         range, the same ones on every run (answers keep their order)\n"
    "  --answer-parts N       answer every request with N answers; part k ends in \"|k/N\" (N > 1)\n"
    "  --answer-copies N      write every answer frame N times\n"
    "  --trickle PART:BYTES:MS  write each frame of PART (handshake, login or answers) BYTES\n"
    "                         at a time with MS between the writes (repeatable; BYTES 0: at once)\n"
    "  --silent               accept every connection and answer nothing\n"
    "  --push-rate N          push N packets per second to the current client (at most 1000000;\n"
    "                         the pushes due each millisecond go out in writes of 8,\n"
    "                         answers between them)\n"
    "  --push-text TEXT       text of those pushes (default: numbered \"B|||12345|<n>|push\")\n"
    "  --push-count N         stop after N pushes fell due, sent or not (default 1000000)\n"
    "  --protocols LIST       accepted protocol numbers, comma separated (0 = plain; default all)\n"
    "  --drop-every SECONDS   drop each client this long after its login\n"
    "  --heartbeat-every SECONDS  send heartbeats to the client this often\n"
    "  --run-seconds N        end by itself after N seconds (default: run until a signal)\n"
    "  --raw                  take texts as bytes; default: UTF-8 converted to GBK\n"
    "  --verbose              print every request\n"
    "  --help                 this text\n"
    "Templates: the answer is \"A|<field 1>|<field 2>|\" followed by the template, in which\n"
    "{N} stands for field N of the request, \\0 for a zero byte and \\\\ for a backslash.\n";

std::mutex g_printMutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  std::cout << zri_client::GbkToUtf8(line) << std::endl;
}

bool ParseInt(const std::string& text, long min, long max, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

struct TrickleOption {
  GatewayTricklePart part;
  int nBytes;
  int nStepMs;
};

struct CliOptions {
  GatewayOptions gateway;
  std::string answersFile;
  long nPushRate = 0;
  long nPushCount = 1000000;
  std::string pushText;
  long nRunSeconds = 0;
  bool bRaw = false;
  bool bSilent = false;
  long nAnswerDelayMinMs = 0;
  long nAnswerDelayMaxMs = 0;
  long nAnswerParts = 1;
  long nAnswerCopies = 1;
  std::vector<TrickleOption> trickles;
};

constexpr long kMaxAnswerDelayMs = 3600000;
constexpr uint32_t kAnswerDelaySeed = 1;  // random delays are the same on every run

// "MS" or "MIN-MAX" with MIN <= MAX.
bool ParseDelay(const std::string& text, long* minMs, long* maxMs) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) {
    if (!ParseInt(text, 0, kMaxAnswerDelayMs, minMs)) return false;
    *maxMs = *minMs;
    return true;
  }
  return ParseInt(text.substr(0, dash), 0, kMaxAnswerDelayMs, minMs) &&
         ParseInt(text.substr(dash + 1), *minMs, kMaxAnswerDelayMs, maxMs);
}

bool ParseTricklePart(const std::string& name, GatewayTricklePart* part) {
  if (name == "handshake") {
    *part = GatewayTricklePart::kHandshakeAnswer;
  } else if (name == "login") {
    *part = GatewayTricklePart::kLoginAnswer;
  } else if (name == "answers") {
    *part = GatewayTricklePart::kAnswers;
  } else {
    return false;
  }
  return true;
}

// "PART:BYTES:MS".
bool ParseTrickle(const std::string& text, TrickleOption* out) {
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  if (second == std::string::npos) return false;
  long bytes = 0, ms = 0;
  if (!ParseTricklePart(text.substr(0, first), &out->part) ||
      !ParseInt(text.substr(first + 1, second - first - 1), 0, 65536, &bytes) ||
      !ParseInt(text.substr(second + 1), 0, 60000, &ms)) {
    return false;
  }
  out->nBytes = static_cast<int>(bytes);
  out->nStepMs = static_cast<int>(ms);
  return true;
}

// Texts typed on a UTF-8 terminal go on the wire as GBK.
// text is taken by value: out may be the very string it came from.
bool ToWire(const CliOptions& o, std::string text, std::string* out, const char* what) {
  if (o.bRaw) {
    *out = std::move(text);
    return true;
  }
  if (zri_client::Utf8ToGbk(text, *out)) return true;
  std::cerr << "zri-gateway: " << what << " is not UTF-8 text that GBK can hold (use --raw for bytes)\n";
  return false;
}

const std::string kValueOptions[] = {"--port", "--company", "--user", "--answers", "--default-answer",
                                     "--push-rate", "--push-count", "--push-text", "--protocols",
                                     "--drop-every", "--heartbeat-every", "--run-seconds", "--answer-delay",
                                     "--answer-parts", "--answer-copies", "--trickle"};

// Returns 0 to run, 1 for a usage error, 2 when --help was asked.
int ParseArgs(int argc, char** argv, CliOptions* o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto bad = [](const std::string& what) {
    std::cerr << "zri-gateway: " << what << "\n" << kUsage;
    return 1;
  };
  std::string defaultAnswer;
  std::vector<std::string> users;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    long n = 0;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 2;
    } else if (a == "--verbose") {
      o->gateway.bVerbose = true;
    } else if (a == "--raw") {
      o->bRaw = true;
    } else if (a == "--silent") {
      o->bSilent = true;
    } else if (std::find(std::begin(kValueOptions), std::end(kValueOptions), a) == std::end(kValueOptions)) {
      return bad("unknown argument " + a);
    } else if (!value(&v)) {
      return bad("missing value for " + a);
    } else if (a == "--port") {
      if (!ParseInt(v, 0, 65535, &n)) return bad("bad port " + v);
      o->gateway.nPort = static_cast<uint16_t>(n);
    } else if (a == "--company") {
      o->gateway.company = v;
    } else if (a == "--user") {
      users.push_back(v);
    } else if (a == "--answers") {
      o->answersFile = v;
    } else if (a == "--default-answer") {
      defaultAnswer = v;
    } else if (a == "--push-rate") {
      if (!ParseInt(v, 1, 1000000, &o->nPushRate)) return bad("bad push rate " + v + " (1 to 1000000)");
    } else if (a == "--push-count") {
      if (!ParseInt(v, 1, 1000000000, &o->nPushCount)) return bad("bad push count " + v);
    } else if (a == "--push-text") {
      o->pushText = v;
    } else if (a == "--protocols") {
      std::stringstream list(v);
      std::string item;
      while (std::getline(list, item, ',')) {
        if (!ParseInt(item, 0, 0xFFFF, &n)) return bad("bad protocol " + item);
        o->gateway.protocols.push_back(static_cast<int>(n));
      }
    } else if (a == "--drop-every") {
      if (!ParseInt(v, 1, 86400, &n)) return bad("bad --drop-every " + v);
      o->gateway.nDropEveryMs = static_cast<int>(n * 1000);
    } else if (a == "--heartbeat-every") {
      if (!ParseInt(v, 1, 86400, &n)) return bad("bad --heartbeat-every " + v);
      o->gateway.nHeartbeatEveryMs = static_cast<int>(n * 1000);
    } else if (a == "--run-seconds") {
      if (!ParseInt(v, 1, 86400 * 365, &o->nRunSeconds)) return bad("bad --run-seconds " + v);
    } else if (a == "--answer-delay") {
      if (!ParseDelay(v, &o->nAnswerDelayMinMs, &o->nAnswerDelayMaxMs)) {
        return bad("bad --answer-delay " + v + " (MS or MIN-MAX, 0 to 3600000 ms)");
      }
    } else if (a == "--answer-parts") {
      if (!ParseInt(v, 1, 1000, &o->nAnswerParts)) return bad("bad --answer-parts " + v + " (1 to 1000)");
    } else if (a == "--answer-copies") {
      if (!ParseInt(v, 1, 1000, &o->nAnswerCopies)) return bad("bad --answer-copies " + v + " (1 to 1000)");
    } else if (a == "--trickle") {
      TrickleOption t{};
      if (!ParseTrickle(v, &t)) {
        return bad("bad --trickle " + v + " (PART:BYTES:MS, PART handshake, login or answers, BYTES 0 to 65536, MS 0 to 60000)");
      }
      o->trickles.push_back(t);
    }
  }
  // Texts are converted once all options are known (--raw may come last).
  for (const std::string& u : users) {
    const size_t colon = u.find(':');
    if (colon == std::string::npos || colon == 0) return bad("--user wants NAME:PASSWORD, got " + u);
    std::string name, password;
    if (!ToWire(*o, u.substr(0, colon), &name, "--user") || !ToWire(*o, u.substr(colon + 1), &password, "--user")) return 1;
    o->gateway.users[name] = password;
  }
  if (!defaultAnswer.empty() &&
      !ToWire(*o, gateway::UnescapeTemplate(defaultAnswer), &o->gateway.defaultAnswer, "--default-answer")) {
    return 1;
  }
  if (!o->pushText.empty() && !ToWire(*o, o->pushText, &o->pushText, "--push-text")) return 1;
  if (!o->gateway.company.empty() && !ToWire(*o, o->gateway.company, &o->gateway.company, "--company")) return 1;
  if (o->gateway.company.empty()) return bad("--company must not be empty");
  if (!o->answersFile.empty()) {
    std::ifstream in(o->answersFile, std::ios::binary);
    if (!in || port::DirectoryExists(o->answersFile.c_str())) return bad("cannot read " + o->answersFile);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> errors;
    gateway::ParseAnswerTable(text.str(), &o->gateway.answers, &errors);
    for (const std::string& e : errors) std::cerr << "zri-gateway: " << o->answersFile << ": " << e << "\n";
    if (!errors.empty()) return 1;
    // Escapes are resolved before the conversion: a GBK byte may look like a backslash.
    for (auto& [function, answerTemplate] : o->gateway.answers) {
      const std::string what = o->answersFile + ", function " + std::to_string(function);
      if (!ToWire(*o, gateway::UnescapeTemplate(answerTemplate), &answerTemplate, what.c_str())) return 1;
    }
  }
  return 0;
}

void ApplyAnswerAndFaultOptions(const CliOptions& o, CGatewayEmulator& gateway) {
  gateway.SetAnswerDelayRange(static_cast<int>(o.nAnswerDelayMinMs), static_cast<int>(o.nAnswerDelayMaxMs),
                              kAnswerDelaySeed);
  gateway.SetAnswerParts(static_cast<int>(o.nAnswerParts));
  gateway.SetAnswerCopies(static_cast<int>(o.nAnswerCopies));
  for (const TrickleOption& t : o.trickles) gateway.SetTrickle(t.part, t.nBytes, t.nStepMs);
  if (o.bSilent) gateway.SetSilent(true);
}

}  // namespace

int main(int argc, char** argv) {
  CliOptions o;
  const int parsed = ParseArgs(argc, argv, &o);
  if (parsed != 0) return parsed == 2 ? 0 : 2;
  // Unrelated client processes come one after another: each counts from 1.
  o.gateway.bSeqGrowsAcrossConnections = false;
  // Nobody reads the record of packets back; keep it small for long runs.
  o.gateway.nRecordLimit = 1000;
  o.gateway.onEvent = Print;

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  CGatewayEmulator gateway(o.gateway);
  ApplyAnswerAndFaultOptions(o, gateway);
  std::string error;
  if (!gateway.Start(&error)) {
    std::cerr << "zri-gateway: " << error << "\n";
    return 1;
  }
  if (o.nPushRate > 0) gateway.StartPushRate(static_cast<int>(o.nPushRate), static_cast<int>(o.nPushCount), 12345, o.pushText);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.nRunSeconds);
  while (!g_bStop && (o.nRunSeconds == 0 || std::chrono::steady_clock::now() < until)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  gateway.Stop();
  Print("stopped: " + std::to_string(gateway.ConnectionCount()) + " connections, " + std::to_string(gateway.LoginCount()) +
        " logins, " + std::to_string(gateway.RequestCount()) + " requests, " + std::to_string(gateway.PushedCount()) +
        " pushes, " + std::to_string(gateway.ViolationCount()) + " protocol errors");
  return 0;
}
