/*
 * Turns the command line into a ClientOptions and produces the help text from the same option
 * table. Definitions pairs each option with a setter that writes straight into the caller's
 * object, so values are stored while zri_cli::Parse runs. ParseOptions then checks what no single
 * setter can see, such as missing or conflicting options, and picks the ParseResult. LoginCommand
 * is meant for afterwards, when the login fields are filled. HelpText joins the option table, the
 * library's settings and the exit codes.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "CommandLine.h"
#include "base/Settings.h"

namespace zri_client {

namespace {

using zri_cli::Option;
using Setter = std::function<bool(const std::string&, std::string&)>;

// The returned setter keeps a reference to target, so target must outlive it. The names are tried
// first, then a whole number from 0 to 5, so "socks5" and "2" both store 2. On failure target
// keeps its old value and error holds the text to show.
Setter ProxyTypeInto(int& target) {
  return [&target](const std::string& v, std::string& error) {
    static constexpr std::pair<std::string_view, int> kNames[] = {
        {"none", 0}, {"socks4", 1}, {"socks5", 2}, {"socks5-auth", 3}, {"http", 4}, {"http-auth", 5}};
    for (const auto& [name, type] : kNames) {
      if (v == name) {
        target = type;
        return true;
      }
    }
    long value = 0;
    if (zri_cli::ParseWholeNumber(v, 0, 5, value)) {
      target = static_cast<int>(value);
      return true;
    }
    error = "expects none, socks4, socks5, socks5-auth, http, http-auth or 0 to 5";
    return false;
  };
}

Setter RateInto(double& target) {
  return [&target](const std::string& v, std::string& error) {
    char* end = nullptr;
    errno = 0;
    const double rate = std::strtod(v.c_str(), &end);
    // Each part stops a different input. An empty text would pass the end check, as strtod stops
    // at the terminator at once; "5x" leaves *end at x; errno reports a value out of range.
    // Writing !(rate >= 0) instead of rate < 0 also refuses NaN, for which every comparison is
    // false, and infinity fails the upper limit.
    if (v.empty() || errno != 0 || *end != '\0' || !(rate >= 0) || rate > 1e6) {
      error = "expects a number of requests per second from 0 to 1000000";
      return false;
    }
    target = rate;
    return true;
  };
}

// The options of zri-client, setting o; request files go to inputs.
std::vector<Option> Definitions(ClientOptions& o, std::vector<std::string>& inputs) {
  // The setters hold references to o and inputs, so both must live as long as the returned list is
  // used for parsing. The same list feeds the help text, which keeps the two in step.
  return {
      {"server", 's', "HOST", "gateway address, dotted IPv4 or host name (default 127.0.0.1)",
       zri_cli::TextInto(o.strServer)},
      {"port", 'p', "PORT", "gateway port (required)", zri_cli::WholeNumberInto(o.nPort, 1, 65535)},
      {"company", 'c', "NAME",
       "name of the futures company that runs the gateway (required;\n"
       "the payload key is derived from it)",
       zri_cli::TextInto(o.strCompany)},
      {"login", 'l', "CMD",
       "login command, e.g. \"R|1|1|6011||X|CUST001|secret\"; field 6 is\n"
       "the customer number that every request must repeat",
       zri_cli::TextInto(o.strLogin)},
      {"user", 'u', "NAME",
       "customer number; with --password builds the login command\n"
       "\"R|1|1|6011||X|NAME|PASS\" when --login is not given",
       zri_cli::TextInto(o.strUser)},
      {"password", 'w', "PASS", "password for --user", zri_cli::TextInto(o.strPassword)},
      {"proxy-type", 0, "TYPE", "none, socks4, socks5, socks5-auth, http, http-auth (or 0 to 5)",
       ProxyTypeInto(o.nProxyType)},
      {"proxy-host", 0, "HOST", "proxy address (an empty host means no proxy)", zri_cli::TextInto(o.strProxyHost)},
      {"proxy-port", 0, "PORT", "proxy port", zri_cli::WholeNumberInto(o.nProxyPort, 0, 65535)},
      {"proxy-user", 0, "NAME", "proxy user name (socks5 with a user becomes socks5-auth)",
       zri_cli::TextInto(o.strProxyUser)},
      {"proxy-password", 0, "PASS", "proxy password", zri_cli::TextInto(o.strProxyPassword)},
      {"file", 'f', "FILE", "read requests from FILE, one per line ('-': standard input)",
       [&inputs](const std::string& v, std::string&) {
         // Goes into the same list as the plain operand, so ParseOptions can count both kinds
         // together.
         inputs.push_back(v);
         return true;
       }},
      {"request", 'r', "TEXT", "send TEXT as a request (repeatable); no file is read then",
       [&o](const std::string& v, std::string&) {
         // Appends, so repeated requests keep their order on the command line.
         o.requests.push_back(v);
         return true;
       }},
      {"count", 'n', "N",
       "request loop: send the requests N times, show a progress line\n"
       "and a latency summary (median, p99) at the end",
       zri_cli::WholeNumberInto(o.nCount, 1, 100000000)},
      {"rate", 0, "R", "request loop: at most R requests per second (0: no limit)", RateInto(o.dRate)},
      {"quiet", 'q', nullptr, "do not show what the open does (standard error); in the\nrequest loop, do not print each answer",
       zri_cli::FlagInto(o.bQuiet)},
      {"linger", 0, "MS", "after the last request, keep showing pushed packets for MS ms",
       zri_cli::WholeNumberInto(o.nLingerMs, 0, 86400000)},
      {"pushes", 0, "N", "end the linger as soon as N pushed packets have been shown",
       zri_cli::WholeNumberInto(o.nPushes, 1, 100000000)},
      {"no-push", 0, nullptr, "do not fetch pushed packets", zri_cli::FlagInto(o.bNoPush)},
      {"settings", 0, nullptr,
       "show the settings the library uses, where each came from, and\nwhat was wrong with them; then exit",
       zri_cli::FlagInto(o.bSettings)},
      zri_cli::HelpOption(),
      zri_cli::VersionOption(),
  };
}

std::string SettingsSection() {
  std::string text =
      "Settings, read by the library when it loads: from environment variables of\n"
      "those names, else from the key=value file named by ZRINTER_INI, else from\n"
      "ZRInterB2C.ini beside the library (--settings shows what is in force):\n";
  for (const SettingDef& def : kSettingDefs) {
    std::string head = std::string("  ") + def.pszKey;
    // Brings the key column to exactly 14 characters, two of them the indent. A three-letter key
    // is followed by nine spaces; a key longer than 12 characters would be cut.
    head.resize(14, ' ');
    text += head + def.pszValues + "; default " + def.pszDefault + ":\n";
    // The same 14 spaces put the description under the values of the line above.
    text += std::string(14, ' ') + def.pszUse + "\n";
  }
  return text;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::pair<int, const char*>>& ExitCodes() {
  static const std::vector<std::pair<int, const char*>> codes = {
      {kExitOk, "every step succeeded"},
      {kExitUsage, "bad command line, or a request file that cannot be read"},
      {kExitStartFailed, "the library could not be initialised or started"},
      {kExitOpenFailed, "connecting or logging in failed (no login answer)"},
      {kExitLoginRefused, "the gateway refused the login (field 3 of its answer is not Y)"},
      {kExitRequestFailed, "a request failed, or an input line was not valid UTF-8 or not expressible in GBK"},
      {kExitInterrupted, "Ctrl-C ended the request loop early (its summary is still printed)"},
  };
  return codes;
}

// The checks run in a fixed order and the first failure sets error and ends the parse. Options may
// already hold values when an error is returned, because the setters have run by then.
ParseResult ParseOptions(int argc, const char* const* argv, ClientOptions& options, std::string& error) {
  std::vector<std::string> inputs;
  const std::vector<Option> definitions = Definitions(options, inputs);
  const auto onOperand = [&inputs](const std::string& operand, std::string&) {
    inputs.push_back(operand);
    return true;
  };
  switch (zri_cli::Parse(argc, argv, definitions, onOperand, error)) {
    case zri_cli::Parsed::kHelp: return ParseResult::kHelp;
    case zri_cli::Parsed::kVersion: return ParseResult::kVersion;
    case zri_cli::Parsed::kError: return ParseResult::kError;
    case zri_cli::Parsed::kRun: break;
  }
  // Counts --file and operands alike: "-f a.txt b.txt" is refused just as two operands are.
  if (inputs.size() > 1) {
    error = "more than one request file: " + inputs[0] + " and " + inputs[1];
    return ParseResult::kError;
  }
  // Without a request file strInput keeps the value it had.
  if (!inputs.empty()) options.strInput = inputs[0];
  // Comes before the checks for required options, so that --settings works without a port, company
  // or login. Two request files are still an error, since that check is earlier.
  if (options.bSettings) return ParseResult::kSettings;
  // 0 can only mean that no port was given, because the option itself accepts 1 to 65535.
  if (options.nPort == 0) {
    error = "--port is required";
    return ParseResult::kError;
  }
  if (options.strCompany.empty()) {
    error = "--company is required";
    return ParseResult::kError;
  }
  if (options.strLogin.empty() && options.strUser.empty()) {
    error = "give --login CMD, or --user NAME and --password PASS";
    return ParseResult::kError;
  }
  // The option starts at 1, so a value above 0 shows that --pushes was given. It only shortens the
  // linger and would have nothing to end without one.
  if (options.nPushes > 0 && options.nLingerMs == 0) {
    error = "--pushes needs --linger MS (the longest wait for them)";
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

std::string HelpText() {
  // Definitions needs objects to bind its setters to, but formatting the help runs no parse, so
  // these two are never filled in. They have to stay alive until the text is complete.
  ClientOptions unused;
  std::vector<std::string> unusedInputs;
  return "Usage: zri-client [OPTIONS] [REQUEST-FILE]\n"
         "\n"
         "Connects to a futures gateway through the ZRInterB2C library, logs the\n"
         "customer in and prints the login answer. Then sends the requests (from\n"
         "--request, REQUEST-FILE, --file or standard input, one per line; empty lines\n"
         "and lines starting with '#' are skipped) and prints each answer. Pushed\n"
         "packets are printed as they arrive, status changes as they happen, and every\n"
         "failure with its result code, message and an explanation. Input is UTF-8 and\n"
         "is sent as GBK; everything the gateway sends is shown as UTF-8.\n"
         "\n" +
         zri_cli::FormatOptions(Definitions(unused, unusedInputs)) + "\n" + SettingsSection() +
         "\n"
         "Output lines: \"login answer: ...\", \"answer: ...\", \"push: ...\",\n"
         "\"status: OLD -> NEW (meaning)\"; on standard error \"error CODE: MESSAGE\"\n"
         "followed by what it means and what to try, and the steps of the open.\n"
         "\n" +
         zri_cli::FormatCodes("Exit codes:", ExitCodes());
}

std::string LoginCommand(const ClientOptions& options) {
  // A full login command takes precedence, and the user and password are then ignored. Otherwise
  // CUST001 and secret become R|1|1|6011||X|CUST001|secret, with the customer number in field 6,
  // counted from 0.
  if (!options.strLogin.empty()) return options.strLogin;
  return "R|1|1|6011||X|" + options.strUser + "|" + options.strPassword;
}

}  // namespace zri_client
