// Command line of zri-client.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zri_client {

// Exit codes of zri-client (also listed by --help).
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,         // bad command line
  kExitStartFailed = 2,   // the library could not be initialised or started
  kExitOpenFailed = 3,    // connecting or logging in failed: no login answer
  kExitLoginRefused = 4,  // the gateway answered the login, but not with "Y" in field 3
  kExitRequestFailed = 5, // a request failed, or an input line was not valid UTF-8/GBK
  kExitInterrupted = 130, // Ctrl-C ended the request loop early
};

struct ClientOptions {
  std::string strServer = "127.0.0.1";
  int nPort = 0;
  std::string strCompany;
  int nProxyType = 0;
  std::string strProxyHost;
  int nProxyPort = 0;
  std::string strProxyUser;
  std::string strProxyPassword;
  std::string strLogin;      // full login command; built from user and password when empty
  std::string strUser;
  std::string strPassword;
  std::string strInput;      // request file; empty or "-" for standard input
  std::vector<std::string> requests;  // --request texts; when given, no file is read
  long nCount = 0;           // loop: send the requests this many times (0: once, no loop)
  double dRate = 0;          // loop: at most this many requests per second (0: no limit)
  long nLingerMs = 0;        // after the requests, keep showing pushed packets this long
  long nPushes = 0;          // end the linger once this many pushed packets were shown
  bool bQuiet = false;       // no progress of the open, and in the loop no answers
  bool bNoPush = false;      // do not fetch pushed packets
  bool bSettings = false;    // --settings: show the settings and end
};

enum class ParseResult { kRun, kHelp, kVersion, kSettings, kError };

// Parses argv (the rules of tools/common/CommandLine.h); on kError, error
// names the fault. A lone non-option argument is the request file.
ParseResult ParseOptions(int argc, const char* const* argv, ClientOptions& options, std::string& error);

// The text of --help.
std::string HelpText();

// The exit codes, as --help lists them (README and docs/client.md show the same).
const std::vector<std::pair<int, const char*>>& ExitCodes();

// The login command to send: the --login text, or one built from --user and
// --password as "R|1|1|6011||X|<user>|<password>".
std::string LoginCommand(const ClientOptions& options);

}  // namespace zri_client
