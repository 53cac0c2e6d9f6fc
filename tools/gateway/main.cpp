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
#include "CommandLine.h"
#include "GatewayEmulator.h"
#include "Gbk.h"
#include "Scenario.h"
#include "port/FileSystem.h"

namespace {

// Set by the signal handler and polled by the loop in main. It is the only thing the two share, so
// the whole shutdown runs in main and not inside the handler.
std::atomic<bool> g_bStop{false};

// Does nothing but set the flag: taking g_printMutex, writing to std::cout or stopping threads is
// not allowed in a signal handler. The loop in main sees the flag at its next turn, within about
// 50 ms.
extern "C" void OnSignal(int) { g_bStop = true; }

std::mutex g_printMutex;

// Also installed as the emulator's onEvent, so lines can come from threads other than main's; the
// mutex keeps each line whole. Lines are taken as GBK, the encoding of the wire, and plain ASCII
// passes unchanged. std::endl flushes, so a script reading a pipe sees each line at once.
void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  std::cout << zri_client::GbkToUtf8(line) << std::endl;
}

// Takes a whole decimal number within [min, max] and leaves *value alone on failure. Leading
// blanks and a plus sign pass, because strtol skips them.
bool ParseInt(const std::string& text, long min, long max, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The end check refuses trailing characters, as in "5x". A number too big for long comes back
  // from strtol as LONG_MAX or LONG_MIN, which the range check then refuses, as the callers'
  // bounds lie well inside those.
  if (*end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

// One parsed --trickle. ParseTrickle keeps nBytes within 0 to 65536 and nStepMs within 0 to 60000,
// so both fit an int; nBytes 0 means the frame is written at once.
struct TrickleOption {
  GatewayTricklePart part;
  int nBytes;
  int nStepMs;
};

// Collects the command line before anything runs. Texts are first held as typed, and ConvertTexts
// later rewrites them in place for the wire. Counts are long while parsing and are cast to int
// when handed to the emulator; the option ranges keep those casts lossless.
struct CliOptions {
  GatewayOptions gateway;
  std::string answersFile;
  // 0 means no steady pushes: --push-rate takes nothing below 1, so main can use 0 as "not given".
  long nPushRate = 0;
  long nPushCount = 1000000;
  std::string pushText;
  // 0 means no time limit; --run-seconds itself starts at 1.
  long nRunSeconds = 0;
  bool bRaw = false;
  bool bSilent = false;
  long nAnswerDelayMinMs = 0;
  long nAnswerDelayMaxMs = 0;
  long nAnswerParts = 1;
  long nAnswerCopies = 1;
  std::vector<TrickleOption> trickles;
  std::string scenarioFile;
};

// The --answer-delay error message repeats this limit as a literal, so change both together.
constexpr long kMaxAnswerDelayMs = 3600000;
constexpr uint32_t kAnswerDelaySeed = 1;  // random delays are the same on every run

// "MS" or "MIN-MAX" with MIN <= MAX.
bool ParseDelay(const std::string& text, long* minMs, long* maxMs) {
  // A minus sign can't slip through as a negative number: "-5" splits into an empty MIN and "5",
  // and ParseInt refuses the empty text.
  const size_t dash = text.find('-');
  if (dash == std::string::npos) {
    if (!ParseInt(text, 0, kMaxAnswerDelayMs, minMs)) return false;
    *maxMs = *minMs;
    return true;
  }
  // The parsed MIN is the lower bound for MAX, which relies on && evaluating left to right.
  // "100-250" gives 100 and 250; "250-100" fails because 100 is below 250. On failure *minMs may
  // already be overwritten.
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
  // For "answers:8:20" the colons are at 7 and 9, which gives the part "answers", 8 bytes and 20
  // ms. A further colon stays in the last piece, where ParseInt refuses it.
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  if (second == std::string::npos) return false;
  // The numbers go to locals first because ParseInt writes a long, while the fields are int.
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
  // With --raw the bytes pass untouched and the conversion can't fail.
  if (o.bRaw) {
    *out = std::move(text);
    return true;
  }
  if (zri_client::Utf8ToGbk(text, *out)) return true;
  std::cerr << "zri-gateway: " << what << " is not UTF-8 text that GBK can hold (use --raw for bytes)\n";
  return false;
}

// Prints the message and returns false, so that a caller can report and fail in one return
// statement.
bool Bad(const std::string& what) {
  std::cerr << "zri-gateway: " << what << "\n";
  return false;
}

// Converts the texts of the command line and the answer table for the wire,
// once all options are known (--raw may come last).
bool ConvertTexts(CliOptions& o, const std::vector<std::string>& users, const std::string& defaultAnswer) {
  for (const std::string& u : users) {
    // The --user option has already refused a value without a colon, so colon is valid here. Only
    // the first one splits: "bob:a:b" is user "bob" with password "a:b". If a name is repeated,
    // the last password wins.
    const size_t colon = u.find(':');
    std::string name, password;
    if (!ToWire(o, u.substr(0, colon), &name, "--user") || !ToWire(o, u.substr(colon + 1), &password, "--user")) {
      return false;
    }
    o.gateway.users[name] = password;
  }
  // Left empty, the emulator keeps the default answer it already has in its options.
  if (!defaultAnswer.empty() &&
      !ToWire(o, gateway::UnescapeTemplate(defaultAnswer), &o.gateway.defaultAnswer, "--default-answer")) {
    return false;
  }
  if (!o.pushText.empty() && !ToWire(o, o.pushText, &o.pushText, "--push-text")) return false;
  // Tested before the conversion, and apart from the other texts: an empty value elsewhere means
  // "not given", while an empty company is an error.
  if (o.gateway.company.empty()) return Bad("--company must not be empty");
  if (!ToWire(o, o.gateway.company, &o.gateway.company, "--company")) return false;
  if (o.answersFile.empty()) return true;
  std::ifstream in(o.answersFile, std::ios::binary);
  // On some platforms, Linux among them, opening a directory as a stream succeeds and only reading
  // fails, so the directory is tested for separately.
  if (!in || port::DirectoryExists(o.answersFile.c_str())) return Bad("cannot read " + o.answersFile);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> errors;
  gateway::ParseAnswerTable(text.str(), &o.gateway.answers, &errors);
  // All bad lines are printed before giving up, so a table can be corrected in one go.
  for (const std::string& e : errors) std::cerr << "zri-gateway: " << o.answersFile << ": " << e << "\n";
  if (!errors.empty()) return false;
  // Escapes are resolved before the conversion: a GBK byte may look like a backslash.
  for (auto& [function, answerTemplate] : o.gateway.answers) {
    const std::string what = o.answersFile + ", function " + std::to_string(function);
    if (!ToWire(o, gateway::UnescapeTemplate(answerTemplate), &answerTemplate, what.c_str())) return false;
  }
  return true;
}

// The options of zri-gateway, writing into o, users and defaultAnswer.
std::vector<zri_cli::Option> Definitions(CliOptions& o, std::vector<std::string>& users, std::string& defaultAnswer) {
  using zri_cli::FlagInto;
  using zri_cli::TextInto;
  using zri_cli::WholeNumberInto;
  return {
      {"port", 'p', "N", "port on 127.0.0.1 (0, the default: one the system chooses)",
       WholeNumberInto(o.gateway.nPort, 0, 65535)},
      {"company", 'c', "NAME", "futures company whose name keys the codec (default \"ZRInter Futures\")",
       TextInto(o.gateway.company)},
      {"user", 'u', "NAME:PASSWORD", "accept this login (repeatable; none: accept every login)",
       [&users](const std::string& v, std::string& error) {
         // Refuses an empty name but allows an empty password: "bob:" passes, ":secret" doesn't.
         if (v.find(':') == std::string::npos || v[0] == ':') {
           error = "wants NAME:PASSWORD";
           return false;
         }
         users.push_back(v);
         return true;
       }},
      {"answers", 'a', "FILE", "answer table: lines \"function|answer template\"", TextInto(o.answersFile)},
      {"scenario", 's', "FILE", "scenario file: answers, delays, parts, pushes, logins and faults\n(docs/gateway.md)",
       TextInto(o.scenarioFile)},
      {"default-answer", 0, "TEXT", "template for functions not in the table (default \"{3}|Y|OK\")",
       TextInto(defaultAnswer)},
      {"answer-delay", 'd', "MS",
       "delay every answer MS milliseconds; MIN-MAX: a random delay in that\n"
       "range, the same ones on every run (answers keep their order)",
       [&o](const std::string& v, std::string& error) {
         if (ParseDelay(v, &o.nAnswerDelayMinMs, &o.nAnswerDelayMaxMs)) return true;
         error = "expects MS or MIN-MAX, 0 to 3600000 ms";
         return false;
       }},
      {"answer-parts", 0, "N", "answer every request with N answers; part k ends in \"|k/N\" (N > 1)",
       WholeNumberInto(o.nAnswerParts, 1, 1000)},
      {"answer-copies", 0, "N", "write every answer frame N times", WholeNumberInto(o.nAnswerCopies, 1, 1000)},
      {"trickle", 0, "PART:BYTES:MS",
       "write each frame of PART (handshake, login or answers) BYTES\n"
       "at a time with MS between the writes (repeatable; BYTES 0: at once)",
       [&o](const std::string& v, std::string& error) {
         TrickleOption t{};
         if (!ParseTrickle(v, &t)) {
           error = "expects PART:BYTES:MS (PART handshake, login or answers, BYTES 0 to 65536, MS 0 to 60000)";
           return false;
         }
         o.trickles.push_back(t);
         return true;
       }},
      {"silent", 0, nullptr, "accept every connection and answer nothing", FlagInto(o.bSilent)},
      {"push-rate", 0, "N",
       "push N packets per second to the current client (at most 1000000;\n"
       "the pushes due each millisecond go out in writes of 8,\n"
       "answers between them)",
       WholeNumberInto(o.nPushRate, 1, 1000000)},
      {"push-text", 0, "TEXT", "text of those pushes (default: numbered \"B|||12345|<n>|push\")",
       TextInto(o.pushText)},
      {"push-count", 0, "N", "stop after N pushes fell due, sent or not (default 1000000)",
       WholeNumberInto(o.nPushCount, 1, 1000000000)},
      {"protocols", 0, "LIST", "accepted protocol numbers, comma separated (0 = plain; default all)",
       [&o](const std::string& v, std::string& error) {
         std::stringstream list(v);
         std::string item;
         long n = 0;
         while (std::getline(list, item, ',')) {
           // An empty item is refused, so "0,,5" fails, while "0, 5" passes because ParseInt skips
           // the blank. Numbers are appended, so a repeated option adds to the list.
           if (!ParseInt(item, 0, 0xFFFF, &n)) {
             error = "expects protocol numbers from 0 to 65535, comma separated";
             return false;
           }
           o.gateway.protocols.push_back(static_cast<int>(n));
         }
         return true;
       }},
      {"drop-every", 0, "SECONDS", "drop each client this long after its login",
       [&o](const std::string& v, std::string& error) {
         long n = 0;
         // WholeNumber builds a checking handler, which is called on the spot. The local n is
         // needed because the emulator wants milliseconds; the largest value, 86400 s, becomes
         // 86400000 ms and still fits an int.
         if (!zri_cli::WholeNumber(n, 1, 86400)(v, error)) return false;
         o.gateway.nDropEveryMs = static_cast<int>(n * 1000);
         return true;
       }},
      {"heartbeat-every", 0, "SECONDS", "send heartbeats to the client this often",
       [&o](const std::string& v, std::string& error) {
         long n = 0;
         if (!zri_cli::WholeNumber(n, 1, 86400)(v, error)) return false;
         o.gateway.nHeartbeatEveryMs = static_cast<int>(n * 1000);
         return true;
       }},
      {"run-seconds", 't', "N", "end by itself after N seconds (default: run until a signal)",
       WholeNumberInto(o.nRunSeconds, 1, 86400L * 365)},
      {"raw", 0, nullptr, "take texts as bytes; default: UTF-8 converted to GBK", FlagInto(o.bRaw)},
      {"verbose", 'v', nullptr, "print every request", FlagInto(o.gateway.bVerbose)},
      zri_cli::HelpOption(),
      zri_cli::VersionOption(),
  };
}

// Only the help text reads this table. The numbers themselves are returned by main, so a new exit
// path there needs its line here.
const std::vector<std::pair<int, const char*>> kExitCodes = {
    {0, "a clean end (a signal or --run-seconds)"},
    {1, "the port cannot be had"},
    {2, "a bad command line, an answer table or scenario that cannot be read or has a bad line, or a text GBK "
        "cannot hold"},
};

std::string HelpText() {
  // Needed only because Definitions binds its entries to variables; nothing is parsed into these.
  CliOptions unused;
  std::vector<std::string> users;
  std::string defaultAnswer;
  return "Usage: zri-gateway [OPTIONS]\n"
         "\n"
         "Plays a futures gateway on 127.0.0.1 for clients of the interface library:\n"
         "the key handshake, the login, an answer to every request, pushed packets,\n"
         "heartbeats and faults on command. Serves one client after another until\n"
         "SIGINT or SIGTERM (or --run-seconds) and prints what happens.\n"
         "\n" +
         zri_cli::FormatOptions(Definitions(unused, users, defaultAnswer)) +
         "\n"
         "Templates: the answer is \"A|<field 1>|<field 2>|\" followed by the template, in\n"
         "which {N} stands for field N of the request, \\0 for a zero byte and \\\\ for a\n"
         "backslash.\n"
         "\n" +
         zri_cli::FormatCodes("Exit codes:", kExitCodes);
}

// What main does after parsing: go on, end with 0 after help or version, or end with 2 after an
// error that has already been printed.
enum class Start { kRun, kExit0, kExit2 };

// Parses the command line and converts its texts; reports what is wrong.
Start ParseArgs(int argc, char** argv, CliOptions* o) {
  std::vector<std::string> users;
  std::string defaultAnswer;
  std::string error;
  // The program takes options only, so the first bare word is an error.
  const auto noOperand = [](const std::string& operand, std::string& why) {
    why = "unexpected argument " + operand;
    return false;
  };
  switch (zri_cli::Parse(argc, argv, Definitions(*o, users, defaultAnswer), noOperand, error)) {
    case zri_cli::Parsed::kHelp:
      std::cout << HelpText();
      return Start::kExit0;
    case zri_cli::Parsed::kVersion:
      std::cout << zri_cli::VersionLine("zri-gateway");
      return Start::kExit0;
    case zri_cli::Parsed::kError:
      std::cerr << zri_cli::UsageError("zri-gateway", error);
      return Start::kExit2;
    case zri_cli::Parsed::kRun:
      break;
  }
  // Runs only once Parse has seen the whole line, because --raw decides how every text is
  // converted. ConvertTexts prints its own message, so a failure just becomes the exit code.
  return ConvertTexts(*o, users, defaultAnswer) ? Start::kRun : Start::kExit2;
}

// Unconditional for delay, parts and copies, since their defaults (0 to 0 ms, one part, one copy)
// are ordinary values. A single --answer-delay value arrives as a range whose two ends are equal.
void ApplyAnswerAndFaultOptions(const CliOptions& o, CGatewayEmulator& gateway) {
  gateway.SetAnswerDelayRange(static_cast<int>(o.nAnswerDelayMinMs), static_cast<int>(o.nAnswerDelayMaxMs),
                              kAnswerDelaySeed);
  gateway.SetAnswerParts(static_cast<int>(o.nAnswerParts));
  gateway.SetAnswerCopies(static_cast<int>(o.nAnswerCopies));
  for (const TrickleOption& t : o.trickles) gateway.SetTrickle(t.part, t.nBytes, t.nStepMs);
  if (o.bSilent) gateway.SetSilent(true);
}

// Reads and parses the --scenario file; false (with every bad line said) when
// it cannot be read or has a bad line.
bool LoadScenario(const CliOptions& o, gateway::Scenario& scenario) {
  // Without --scenario the scenario stays empty and the player has no steps to play.
  if (o.scenarioFile.empty()) return true;
  std::ifstream in(o.scenarioFile, std::ios::binary);
  if (!in || port::DirectoryExists(o.scenarioFile.c_str())) return Bad("cannot read " + o.scenarioFile);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> errors;
  // Does the work of ToWire without printing: a false return lets ParseScenario report the text
  // with its file name and line number.
  const auto toWire = [&o](const std::string& from, std::string& to) {
    if (o.bRaw) {
      to = from;
      return true;
    }
    return zri_client::Utf8ToGbk(from, to);
  };
  scenario = gateway::ParseScenario(text.str(), o.scenarioFile, toWire, errors);
  // These messages already begin with the file name and line, so unlike the answer table's errors
  // they get no file name here.
  for (const std::string& e : errors) std::cerr << "zri-gateway: " << e << "\n";
  return errors.empty();
}

}  // namespace

int main(int argc, char** argv) {
  CliOptions o;
  const Start parsed = ParseArgs(argc, argv, &o);
  if (parsed != Start::kRun) return parsed == Start::kExit0 ? 0 : 2;
  // Unrelated client processes come one after another: each counts from 1.
  o.gateway.bSeqGrowsAcrossConnections = false;
  // Nobody reads the record of packets back; keep it small for long runs.
  o.gateway.nRecordLimit = 1000;
  // Must be set before the emulator is built below, as the options are handed over in its
  // constructor.
  o.gateway.onEvent = Print;

  // Installed before the port is opened. A signal that arrives during start-up just sets the flag,
  // and the wait loop then ends at its first test, going through the normal shutdown.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  gateway::Scenario scenario;
  // Read before the emulator is started, so a bad scenario ends with 2 and no client ever gets to
  // connect.
  if (!LoadScenario(o, scenario)) return 2;
  // From here the variable shares its name with the namespace. "gateway::CScenarioPlayer" below
  // still compiles because a name in front of "::" is looked up among namespaces and types only.
  // Keep it declared before player, which holds a reference to it and must be destroyed first.
  CGatewayEmulator gateway(o.gateway);
  ApplyAnswerAndFaultOptions(o, gateway);
  // The scenario's set-up comes after the options: its lines win.
  gateway::CScenarioPlayer player(gateway, std::move(scenario));
  std::string error;
  if (!gateway.Start(&error)) {
    std::cerr << "zri-gateway: " << error << "\n";
    return 1;
  }
  // Started only after the gateway is up; on the failure path above, the player's thread was never
  // launched.
  player.Start();
  if (o.nPushRate > 0) gateway.StartPushRate(static_cast<int>(o.nPushRate), static_cast<int>(o.nPushCount), 12345, o.pushText);

  // Uses the steady clock, so a change of the system time doesn't shorten or lengthen the run.
  // With nRunSeconds 0 this value is never looked at.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.nRunSeconds);
  while (!g_bStop && (o.nRunSeconds == 0 || std::chrono::steady_clock::now() < until)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The player goes first: its thread applies steps to the gateway, so it has to end before the
  // gateway is stopped.
  player.Stop();
  gateway.Stop();
  Print("stopped: " + std::to_string(gateway.ConnectionCount()) + " connections, " + std::to_string(gateway.LoginCount()) +
        " logins, " + std::to_string(gateway.RequestCount()) + " requests, " + std::to_string(gateway.PushedCount()) +
        " pushes, " + std::to_string(gateway.ViolationCount()) + " protocol errors");
  return 0;
}
