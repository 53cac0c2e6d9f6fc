#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

namespace zri_client {

namespace {

using Setter = std::function<bool(ClientOptions&, const std::string&, std::string&)>;

struct OptionDef {
  const char* pszLong;
  char cShort;          // 0: no short form
  const char* pszValue; // null: a flag without value
  const char* pszHelp;
  Setter set;
};

bool ParseLong(const std::string& text, long low, long high, long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

Setter IntIn(int ClientOptions::*member, long low, long high) {
  return [=](ClientOptions& o, const std::string& v, std::string& error) {
    long value = 0;
    if (!ParseLong(v, low, high, value)) {
      error = "expects a whole number from " + std::to_string(low) + " to " + std::to_string(high);
      return false;
    }
    o.*member = static_cast<int>(value);
    return true;
  };
}

Setter LongIn(long ClientOptions::*member, long low, long high) {
  return [=](ClientOptions& o, const std::string& v, std::string& error) {
    if (!ParseLong(v, low, high, o.*member)) {
      error = "expects a whole number from " + std::to_string(low) + " to " + std::to_string(high);
      return false;
    }
    return true;
  };
}

Setter Text(std::string ClientOptions::*member) {
  return [=](ClientOptions& o, const std::string& v, std::string&) {
    o.*member = v;
    return true;
  };
}

Setter Flag(bool ClientOptions::*member) {
  return [=](ClientOptions& o, const std::string&, std::string&) {
    o.*member = true;
    return true;
  };
}

bool SetProxyType(ClientOptions& o, const std::string& v, std::string& error) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"none", 0}, {"socks4", 1}, {"socks5", 2}, {"socks5-auth", 3}, {"http", 4}, {"http-auth", 5}};
  for (const auto& [name, type] : kNames) {
    if (v == name) {
      o.nProxyType = type;
      return true;
    }
  }
  long value = 0;
  if (ParseLong(v, 0, 5, value)) {
    o.nProxyType = static_cast<int>(value);
    return true;
  }
  error = "expects none, socks4, socks5, socks5-auth, http, http-auth or 0 to 5";
  return false;
}

bool SetRate(ClientOptions& o, const std::string& v, std::string& error) {
  char* end = nullptr;
  errno = 0;
  const double rate = std::strtod(v.c_str(), &end);
  if (v.empty() || errno != 0 || *end != '\0' || !(rate >= 0) || rate > 1e6) {
    error = "expects a number of requests per second from 0 to 1000000";
    return false;
  }
  o.dRate = rate;
  return true;
}

const std::vector<OptionDef>& Definitions() {
  static const std::vector<OptionDef> definitions = {
      {"server", 's', "HOST", "gateway address, dotted IPv4 or host name (default 127.0.0.1)",
       Text(&ClientOptions::strServer)},
      {"port", 'p', "PORT", "gateway port (required)", IntIn(&ClientOptions::nPort, 1, 65535)},
      {"company", 'c', "NAME", "name of the futures company that runs the gateway (required;\n"
                               "the payload key is derived from it)",
       Text(&ClientOptions::strCompany)},
      {"login", 'l', "CMD", "login command, e.g. \"R|1|1|6011||X|CUST001|secret\"; field 6 is\n"
                            "the customer number that every request must repeat",
       Text(&ClientOptions::strLogin)},
      {"user", 'u', "NAME", "customer number; with --password builds the login command\n"
                            "\"R|1|1|6011||X|NAME|PASS\" when --login is not given",
       Text(&ClientOptions::strUser)},
      {"password", 'w', "PASS", "password for --user", Text(&ClientOptions::strPassword)},
      {"proxy-type", 0, "TYPE", "none, socks4, socks5, socks5-auth, http, http-auth (or 0 to 5)",
       SetProxyType},
      {"proxy-host", 0, "HOST", "proxy address (an empty host means no proxy)", Text(&ClientOptions::strProxyHost)},
      {"proxy-port", 0, "PORT", "proxy port", IntIn(&ClientOptions::nProxyPort, 0, 65535)},
      {"proxy-user", 0, "NAME", "proxy user name (socks5 with a user becomes socks5-auth)",
       Text(&ClientOptions::strProxyUser)},
      {"proxy-password", 0, "PASS", "proxy password", Text(&ClientOptions::strProxyPassword)},
      {"file", 'f', "FILE", "read requests from FILE, one per line ('-': standard input)",
       Text(&ClientOptions::strInput)},
      {"request", 'r', "TEXT", "send TEXT as a request (repeatable); no file is read then",
       [](ClientOptions& o, const std::string& v, std::string&) {
         o.requests.push_back(v);
         return true;
       }},
      {"count", 'n', "N", "request loop: send the requests N times, show a progress line\n"
                          "and a latency summary (median, p99) at the end",
       LongIn(&ClientOptions::nCount, 1, 100000000)},
      {"rate", 0, "R", "request loop: at most R requests per second (0: no limit)", SetRate},
      {"quiet", 'q', nullptr, "request loop: do not print each answer", Flag(&ClientOptions::bQuiet)},
      {"linger", 0, "MS", "after the last request, keep showing pushed packets for MS ms",
       LongIn(&ClientOptions::nLingerMs, 0, 86400000)},
      {"pushes", 0, "N", "end the linger as soon as N pushed packets have been shown",
       LongIn(&ClientOptions::nPushes, 1, 100000000)},
      {"no-push", 0, nullptr, "do not fetch pushed packets", Flag(&ClientOptions::bNoPush)},
      {"help", 'h', nullptr, "show this text and exit", nullptr},
      {"version", 'V', nullptr, "show the version and exit", nullptr},
  };
  return definitions;
}

const OptionDef* FindLong(std::string_view name) {
  for (const OptionDef& def : Definitions()) {
    if (name == def.pszLong) return &def;
  }
  return nullptr;
}

const OptionDef* FindShort(char c) {
  for (const OptionDef& def : Definitions()) {
    if (def.cShort != 0 && def.cShort == c) return &def;
  }
  return nullptr;
}

}  // namespace

ParseResult ParseOptions(int argc, const char* const* argv, ClientOptions& options, std::string& error) {
  bool bHaveFile = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const OptionDef* option = nullptr;
    std::string value;
    bool bInlineValue = false;
    if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      const size_t equals = arg.find('=');
      option = FindLong(std::string_view(arg).substr(2, equals == std::string::npos ? std::string::npos : equals - 2));
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
        bInlineValue = true;
      }
    } else if (arg.size() >= 2 && arg[0] == '-') {
      // Short options stand alone: "-qx", "-p9000" and "--" are unknown.
      if (arg.size() == 2 && arg[1] != '-') option = FindShort(arg[1]);
    } else {
      if (bHaveFile || !options.strInput.empty()) {
        error = "more than one request file: " + arg;
        return ParseResult::kError;
      }
      options.strInput = arg;
      bHaveFile = true;
      continue;
    }
    if (option == nullptr) {
      error = "unknown option " + arg;
      return ParseResult::kError;
    }
    const std::string name = std::string("--") + option->pszLong;
    if (name == "--help") return ParseResult::kHelp;
    if (name == "--version") return ParseResult::kVersion;
    if (option->pszValue == nullptr) {
      if (bInlineValue) {
        error = name + " takes no value";
        return ParseResult::kError;
      }
    } else if (!bInlineValue) {
      if (i + 1 >= argc) {
        error = name + " needs a value (" + option->pszValue + ")";
        return ParseResult::kError;
      }
      value = argv[++i];
    }
    if (name == "--file" && (bHaveFile || !options.strInput.empty())) {
      error = "more than one request file: " + value;
      return ParseResult::kError;
    }
    std::string why;
    if (!option->set(options, value, why)) {
      error = name + " " + why + ", not '" + value + "'";
      return ParseResult::kError;
    }
  }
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
  if (options.nPushes > 0 && options.nLingerMs == 0) {
    error = "--pushes needs --linger MS (the longest wait for them)";
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

std::string HelpText() {
  std::string text =
      "Usage: zri-client [OPTIONS] [REQUEST-FILE]\n"
      "\n"
      "Connects to a futures gateway through the ZRInterB2C library, logs the\n"
      "customer in and prints the login answer. Then sends the requests (from\n"
      "--request, REQUEST-FILE, --file or standard input, one per line; empty lines\n"
      "and lines starting with '#' are skipped) and prints each answer. Pushed\n"
      "packets are printed as they arrive, status changes as they happen, and every\n"
      "failure with its result code and message. Input is UTF-8 and is sent as GBK;\n"
      "everything the gateway sends is shown as UTF-8.\n"
      "\n"
      "Options:\n";
  for (const OptionDef& def : Definitions()) {
    std::string head = "  ";
    head += def.cShort != 0 ? std::string("-") + def.cShort + ", " : std::string("    ");
    head += std::string("--") + def.pszLong;
    if (def.pszValue != nullptr) head += std::string(" ") + def.pszValue;
    if (head.size() < 28) head.resize(28, ' ');
    else head += "\n" + std::string(28, ' ');
    std::string help = def.pszHelp;
    for (size_t pos = help.find('\n'); pos != std::string::npos; pos = help.find('\n', pos + 1)) {
      help.insert(pos + 1, std::string(28, ' '));
    }
    text += head + help + "\n";
  }
  text +=
      "\n"
      "Settings (DLL_ID1, DLL_ID2, OrderType, LogKey, LogDir) are read by the library\n"
      "when it loads: from environment variables of those names, else from the\n"
      "key=value file named by ZRINTER_INI, else from ZRInterB2C.ini beside the library.\n"
      "\n"
      "Output lines: \"login answer: ...\", \"answer: ...\", \"push: ...\",\n"
      "\"status: OLD -> NEW (meaning)\", \"error CODE: MESSAGE\" (on standard error).\n"
      "\n"
      "Exit codes:\n"
      "  0  every step succeeded\n"
      "  1  bad command line, or a request file that cannot be read\n"
      "  2  the library could not be initialised or started\n"
      "  3  connecting or logging in failed (no login answer)\n"
      "  4  the gateway refused the login (field 3 of its answer is not \"Y\")\n"
      "  5  a request failed, or an input line was not valid UTF-8 or not expressible in GBK\n"
      "  130  Ctrl-C ended the request loop early (the summary covers the requests sent)\n";
  return text;
}

std::string LoginCommand(const ClientOptions& options) {
  if (!options.strLogin.empty()) return options.strLogin;
  return "R|1|1|6011||X|" + options.strUser + "|" + options.strPassword;
}

}  // namespace zri_client
