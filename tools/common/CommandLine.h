// The command line of zri-client, zri-gateway and zri-log: one parser and
// one help layout for the three.
//
// Options are "-x" and "--name". A value follows as the next argument, or
// after '=' ("--name=value"), or right after a short option ("-p9000");
// flags may be bundled ("-qv"). "--" ends the options; "-" is an operand.
// A mistake is reported in one line and a hint (UsageError).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zri_cli {

struct Option {
  const char* pszLong;   // without "--"
  char cShort;           // 0: none
  const char* pszValue;  // name of the value, e.g. "N"; null: a flag
  const char* pszHelp;   // may hold line breaks
  // Takes the value (empty for a flag); false with the reason in error
  // ("expects a whole number from 1 to 65535"). Null for --help and --version.
  std::function<bool(const std::string& value, std::string& error)> set;
};

// The two options every tool has, last in its list.
Option HelpOption();
Option VersionOption();

enum class Parsed { kRun, kHelp, kVersion, kError };

// Parses argv. Each operand (a non-option argument) goes to onOperand, which
// may refuse it with a reason. On kError, error holds one line.
Parsed Parse(int argc, const char* const* argv, const std::vector<Option>& options,
             const std::function<bool(const std::string& operand, std::string& error)>& onOperand,
             std::string& error);

// "Options:" and one entry per option, the help text aligned in a column.
std::string FormatOptions(const std::vector<Option>& options);

// A titled list of numbered lines, as the exit codes are shown:
// "Exit codes:" then "  0  every step succeeded" ...
std::string FormatCodes(const char* title, const std::vector<std::pair<int, const char*>>& rows);

// The line of --version: "<program> <version>".
std::string VersionLine(const char* program);

// The two lines of a usage mistake: "<program>: <error>" and the hint.
std::string UsageError(const char* program, const std::string& error);

// A whole number from low to high, nothing but an optional sign and digits.
bool ParseWholeNumber(const std::string& text, long low, long high, long& out);
// A setter for a whole number from low to high into target.
std::function<bool(const std::string&, std::string&)> WholeNumber(long& target, long low, long high);
template <class T>
std::function<bool(const std::string&, std::string&)> WholeNumberInto(T& target, long low, long high) {
  return [&target, low, high](const std::string& value, std::string& error) {
    long n = 0;
    if (!ParseWholeNumber(value, low, high, n)) {
      error = "expects a whole number from " + std::to_string(low) + " to " + std::to_string(high);
      return false;
    }
    target = static_cast<T>(n);
    return true;
  };
}
// A setter that stores the value as it is.
std::function<bool(const std::string&, std::string&)> TextInto(std::string& target);
// A setter that sets a flag.
std::function<bool(const std::string&, std::string&)> FlagInto(bool& target);

}  // namespace zri_cli
