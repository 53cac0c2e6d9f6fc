/*
 * Turns argv into calls on a table of options. Parse sends each argument to the operand callback
 * or to the long or short handler; the handler finds the option and runs its setter through Apply.
 * The argument index is passed by reference, so that a handler can consume the following argument
 * as a value. Setters write straight into the caller's variables, so what was stored before an
 * error or a help request stays stored.
 */
#include "CommandLine.h"

#include <cerrno>
#include <cstdlib>

namespace zri_cli {

namespace {

constexpr size_t kHelpColumn = 28;

// Names must match in full, abbreviations are not accepted. The result points into options and is
// valid only while that vector is unchanged.
const Option* FindLong(const std::vector<Option>& options, const std::string& name) {
  for (const Option& o : options) {
    if (name == o.pszLong) return &o;
  }
  return nullptr;
}

const Option* FindShort(const std::vector<Option>& options, char c) {
  for (const Option& o : options) {
    if (o.cShort != 0 && o.cShort == c) return &o;
  }
  return nullptr;
}

enum class Step { kNext, kHelp, kVersion, kError };

// Gives value to option; help and version end the parse.
Step Apply(const Option& option, const std::string& shownName, const std::string& value, std::string& error) {
  // An option without a setter ends the parse. The long name decides which way, so -h and --help
  // act alike.
  if (!option.set) return std::string(option.pszLong) == "help" ? Step::kHelp : Step::kVersion;
  std::string why;
  if (option.set(value, why)) return Step::kNext;
  // The setter's reason continues the option name: for --port, the value abc and the reason "needs
  // a number", the text is "--port needs a number, not 'abc'".
  error = option.pszValue != nullptr ? shownName + " " + why + ", not '" + value + "'" : shownName + " " + why;
  return Step::kError;
}

Step LongOption(int argc, const char* const* argv, int& i, const std::vector<Option>& options, std::string& error) {
  const std::string arg = argv[i];
  const size_t equals = arg.find('=');
  // Only the first equals sign separates name and value: "--login=a=b" has it at 7, so the name is
  // the 5 characters after the dashes and the value is "a=b".
  const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  const Option* option = FindLong(options, name);
  if (option == nullptr) {
    error = "unknown option --" + name;
    return Step::kError;
  }
  const std::string shown = "--" + name;
  if (option->pszValue == nullptr) {
    if (equals != std::string::npos) {
      error = shown + " takes no value";
      return Step::kError;
    }
    return Apply(*option, shown, {}, error);
  }
  // An equals sign with nothing after it passes an empty value on to the setter, and the next
  // argument is not touched.
  if (equals != std::string::npos) return Apply(*option, shown, arg.substr(equals + 1), error);
  if (i + 1 >= argc) {
    error = shown + " needs a value (" + option->pszValue + ")";
    return Step::kError;
  }
  // The next argument is taken even if it starts with a dash, so negative numbers reach the
  // setter. Advancing i keeps Parse from reading the value again as an argument.
  return Apply(*option, shown, argv[++i], error);
}

// "-q", "-qv", "-p9000", "-p 9000".
Step ShortOptions(int argc, const char* const* argv, int& i, const std::vector<Option>& options, std::string& error) {
  const std::string arg = argv[i];
  // Flags may be bundled, but the first option that takes a value ends the bundle: "-qp9000" sets
  // q, then gives p the remaining "9000".
  for (size_t at = 1; at < arg.size(); ++at) {
    const Option* option = FindShort(options, arg[at]);
    const std::string shown = std::string("-") + arg[at];
    if (option == nullptr) {
      error = "unknown option " + shown + (arg.size() > 2 ? " (in " + arg + ")" : "");
      return Step::kError;
    }
    if (option->pszValue == nullptr) {
      const Step step = Apply(*option, shown, {}, error);
      if (step != Step::kNext) return step;
      continue;
    }
    if (at + 1 < arg.size()) return Apply(*option, shown, arg.substr(at + 1), error);
    if (i + 1 >= argc) {
      error = shown + " needs a value (" + option->pszValue + ")";
      return Step::kError;
    }
    return Apply(*option, shown, argv[++i], error);
  }
  return Step::kNext;
}

}  // namespace

Option HelpOption() { return {"help", 'h', nullptr, "show this text and exit", nullptr}; }
Option VersionOption() { return {"version", 'V', nullptr, "show the version and exit", nullptr}; }

// Arguments act from left to right and the first one that ends the parse decides: "--help --bogus"
// shows the help, "--bogus --help" is an error.
Parsed Parse(int argc, const char* const* argv, const std::vector<Option>& options,
             const std::function<bool(const std::string& operand, std::string& error)>& onOperand,
             std::string& error) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    Step step = Step::kNext;
    // A lone dash counts as an operand. Since optionsEnded is tested first, a second "--" is an
    // operand too.
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      if (!onOperand(arg, error)) return Parsed::kError;
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg.rfind("--", 0) == 0) {
      step = LongOption(argc, argv, i, options, error);
    } else {
      step = ShortOptions(argc, argv, i, options, error);
    }
    if (step == Step::kHelp) return Parsed::kHelp;
    if (step == Step::kVersion) return Parsed::kVersion;
    if (step == Step::kError) return Parsed::kError;
  }
  return Parsed::kRun;
}

std::string FormatOptions(const std::vector<Option>& options) {
  std::string text = "Options:\n";
  for (const Option& o : options) {
    std::string head = "  ";
    head += o.cShort != 0 ? std::string("-") + o.cShort + ", " : std::string("    ");
    head += std::string("--") + o.pszLong;
    if (o.pszValue != nullptr) head += std::string(" ") + o.pszValue;
    // Strictly less, so that at least one space separates the columns: "  -h, --help" has 12
    // characters and gets 16 spaces. A longer head puts its help on the next line.
    if (head.size() < kHelpColumn) {
      head.resize(kHelpColumn, ' ');
    } else {
      head += "\n" + std::string(kHelpColumn, ' ');
    }
    std::string help = o.pszHelp;
    for (size_t pos = help.find('\n'); pos != std::string::npos; pos = help.find('\n', pos + 1)) {
      help.insert(pos + 1, std::string(kHelpColumn, ' '));
    }
    text += head + help + "\n";
  }
  return text;
}

std::string FormatCodes(const char* title, const std::vector<std::pair<int, const char*>>& rows) {
  std::string text = std::string(title) + "\n";
  for (const auto& [code, meaning] : rows) text += "  " + std::to_string(code) + "  " + meaning + "\n";
  return text;
}

std::string VersionLine(const char* program) { return std::string(program) + " " + ZRI_TOOLS_VERSION + "\n"; }

std::string UsageError(const char* program, const std::string& error) {
  return std::string(program) + ": " + error + "\nTry '" + program + " --help'.\n";
}

bool ParseWholeNumber(const std::string& text, long low, long high, long& out) {
  // strtol would skip leading blanks and accept a plus sign; this check refuses both.
  if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Refuses overflow, trailing characters as in "12x", and a lone minus, where strtol converts
  // nothing. Both bounds are inclusive, and out keeps its old value on failure.
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

std::function<bool(const std::string&, std::string&)> WholeNumber(long& target, long low, long high) {
  return WholeNumberInto(target, low, high);
}

// The setter holds a reference, so target must outlive the option table. Any text is accepted, and
// a repeated option overwrites the earlier value.
std::function<bool(const std::string&, std::string&)> TextInto(std::string& target) {
  return [&target](const std::string& value, std::string&) {
    target = value;
    return true;
  };
}

std::function<bool(const std::string&, std::string&)> FlagInto(bool& target) {
  return [&target](const std::string&, std::string&) {
    target = true;
    return true;
  };
}

}  // namespace zri_cli
