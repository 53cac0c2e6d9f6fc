// The parts of zri-client that need no library: text conversion, latency
// summary and the command line.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Explain.h"
#include "Gbk.h"
#include "Latency.h"
#include "Options.h"
#include "base/ResultCodeTable.h"

namespace {

using namespace zri_client;

// UTF-8 and GBK byte strings written out, independent of the build's
// execution character set.
const std::string kUtf8Success = "\xE6\x88\x90\xE5\x8A\x9F";  // 成功
// Four bytes here against six in UTF-8, so a conversion between the two forms changes the length
// of the text.
const std::string kGbkSuccess = "\xB3\xC9\xB9\xA6";

TEST(GbkConversion, RoundTripsChineseAndAscii) {
  EXPECT_EQ(GbkToUtf8("[ZRI]" + kGbkSuccess + "."), "[ZRI]" + kUtf8Success + ".");
  std::string gbk;
  ASSERT_TRUE(Utf8ToGbk("A|" + kUtf8Success + "|", gbk));
  EXPECT_EQ(gbk, "A|" + kGbkSuccess + "|");
}

// An undecodable byte is expected as a literal backslash, an x and two upper-case hex digits. In
// the third case the space after 0x81 cannot be a GBK trail byte, so only 0x81 is escaped and the
// space survives as text. The last case gives its length of 3 because a string built from a plain
// literal would end at the NUL.
TEST(GbkConversion, ShowsBytesThatAreNotGbkAndKeepsTheRest) {
  struct Case {
    std::string gbk, shown;
  } cases[] = {
      {"ab\xFF" "cd", "ab\\xFFcd"},                          // never a GBK byte
      {"x\xB3", "x\\xB3"},                                   // lead byte cut off at the end
      {"\x81 " + kGbkSuccess, "\\x81 " + kUtf8Success},      // bad pair: resumes after its lead byte
      {std::string("a\0b", 3), std::string("a\0b", 3)},      // NUL passes through
  };
  for (const Case& c : cases) EXPECT_EQ(GbkToUtf8(c.gbk), c.shown);
}

// Source and destination are the same string, so the converter must not overwrite input it has yet
// to read. The text shrinks from nine bytes to seven.
TEST(GbkConversion, ConvertsInPlace) {
  std::string text = "Co " + kUtf8Success;
  ASSERT_TRUE(Utf8ToGbk(text, text));
  EXPECT_EQ(text, "Co " + kGbkSuccess);
}

// The first two inputs are malformed: 0xE6 announces three bytes and only two are there, and 0x28
// lies outside the continuation range 0x80 to 0xBF. The third is well-formed, so its refusal comes
// from the target character set. What the output string holds after a refusal is not checked.
TEST(GbkConversion, RefusesInvalidUtf8AndCharactersGbkLacks) {
  std::string gbk;
  EXPECT_FALSE(Utf8ToGbk("\xE6\x88", gbk));            // cut-off sequence
  EXPECT_FALSE(Utf8ToGbk("\xC3\x28", gbk));            // invalid continuation
  EXPECT_FALSE(Utf8ToGbk("\xF0\x9F\x98\x80", gbk));    // an emoji: not in GBK
}

// The rank is p percent of the sample count, rounded up and counted from 1. For three samples at
// 50 it is 1.5, so the second; for four it is exactly 2, which gives 2 and not the average 2.5.
// The result is one of the samples, so exact comparison of doubles works. An empty list gives 0.
TEST(Latency, NearestRankPercentiles) {
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  struct Case {
    std::vector<double> sorted;
    double p, expected;
  } cases[] = {
      {{}, 50, 0}, {{7}, 50, 7}, {{7}, 99, 7}, {{1, 2}, 50, 1}, {{1, 2, 3}, 50, 2},
      {{1, 2, 3, 4}, 50, 2}, {hundred, 99, 99}, {hundred, 100, 100}, {hundred, 1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(NearestRank(c.sorted, c.p), c.expected) << c.sorted.size() << " " << c.p;
}

// The samples come in unsorted on purpose, since the rank lookup needs ascending order. Of five
// samples the median is rank 3 (2.5 rounded up) and the 99th percentile rank 5 (4.95 rounded up);
// the mean is 15 / 5.
TEST(Latency, SummarySortsItsSamples) {
  const LatencySummary s = Summarise({5, 1, 4, 2, 3});
  EXPECT_EQ(s.nSamples, 5u);
  EXPECT_EQ(s.dMin, 1);
  EXPECT_EQ(s.dMedian, 3);
  EXPECT_EQ(s.dMax, 5);
  EXPECT_EQ(s.dP99, 5);
  EXPECT_DOUBLE_EQ(s.dMean, 3);
}

// Puts a program name in front, because the parser takes its arguments in the form main receives
// them. The vector is taken by value, so the insertion stays local.
ParseResult Parse(std::vector<const char*> args, ClientOptions& options, std::string& error) {
  args.insert(args.begin(), "zri-client");
  return ParseOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(Options, ValuesAfterSpaceOrEqualsAndProxyNames) {
  ClientOptions o;
  std::string error;
  ASSERT_EQ(Parse({"-p", "9000", "--company=Co", "-u", "C1", "--password", "pw", "--proxy-type", "socks5-auth",
                   "--request", "R|1", "--request=R|2", "--count", "3", "--rate=2.5", "-q", "reqs.txt"},
                  o, error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(o.nPort, 9000);
  EXPECT_EQ(o.strCompany, "Co");
  // The proxy type is given by name on the command line and stored as its number.
  EXPECT_EQ(o.nProxyType, 3);
  // A repeated option adds to the list in the order given, whether its value follows a space or an
  // equals sign.
  EXPECT_EQ(o.requests, (std::vector<std::string>{"R|1", "R|2"}));
  EXPECT_EQ(o.nCount, 3);
  EXPECT_DOUBLE_EQ(o.dRate, 2.5);
  EXPECT_TRUE(o.bQuiet);
  EXPECT_EQ(o.strInput, "reqs.txt");
  // With no login option given, the command is composed from the user and the password, which
  // become its last two fields.
  EXPECT_EQ(LoginCommand(o), "R|1|1|6011||X|C1|pw");
}

// The value a=b is an argument of its own, so its equals sign belongs to the value and does not
// split it. A login command given in full is returned unchanged, and the user option beside it has
// no effect.
TEST(Options, LoginCommandGivenWinsAndValueMayContainEquals) {
  ClientOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--port=1", "--company", "a=b", "--login=R|1|1|61||X|x|C9|pw", "--user", "ignored"}, o, error),
            ParseResult::kRun);
  EXPECT_EQ(o.strCompany, "a=b");
  EXPECT_EQ(LoginCommand(o), "R|1|1|61||X|x|C9|pw");
}

// Neither command line names a company or a user, and the result is still help or version instead
// of an error.
TEST(Options, HelpAndVersionWinOverMissingValues) {
  ClientOptions o;
  std::string error;
  EXPECT_EQ(Parse({"--help"}, o, error), ParseResult::kHelp);
  EXPECT_EQ(Parse({"--port", "1", "-V"}, o, error), ParseResult::kVersion);
}

// The shared parser's forms: bundled flags, values attached to short
// options, "--" before operands, and one line for each mistake.
TEST(CommandLine, FormsAndMistakes) {
  struct Case {
    std::vector<const char*> args;
    const char* error;  // empty: parses
  };
  // The first row mixes bundled flags, an attached value and a dash-led operand after the double
  // dash. In -q=1 the flag takes no value, so the equals sign is read as the next flag of the
  // bundle. Errors name the option as it was typed, short or long, and a leading plus sign is
  // refused even for a number within range.
  const Case cases[] = {
      {{"-qv", "-p9000", "-n", "3", "--", "-file"}, ""},
      {{"-qx"}, "unknown option -x (in -qx)"},
      {{"--frob"}, "unknown option --frob"},
      {{"-q=1"}, "unknown option -= (in -q=1)"},
      {{"--quiet=yes"}, "--quiet takes no value"},
      {{"-p"}, "-p needs a value (PORT)"},
      {{"--port"}, "--port needs a value (PORT)"},
      {{"-p", "70000"}, "-p expects a whole number from 1 to 65535, not '70000'"},
      {{"--port=+1"}, "--port expects a whole number from 1 to 65535, not '+1'"},
  };
  for (const Case& c : cases) {
    // The option table writes into these locals, so both are made anew for each row and nothing
    // carries over from the row before.
    bool quiet = false, verbose = false;
    long port = 0, count = 0;
    std::vector<std::string> operands;
    const std::vector<zri_cli::Option> options = {
        {"quiet", 'q', nullptr, "", zri_cli::FlagInto(quiet)},
        {"verbose", 'v', nullptr, "", zri_cli::FlagInto(verbose)},
        {"port", 'p', "PORT", "", zri_cli::WholeNumber(port, 1, 65535)},
        {"count", 'n', "N", "", zri_cli::WholeNumber(count, 1, 10)},
        zri_cli::HelpOption(),
    };
    std::vector<const char*> argv = c.args;
    argv.insert(argv.begin(), "tool");
    std::string error;
    const zri_cli::Parsed parsed = zri_cli::Parse(static_cast<int>(argv.size()), argv.data(), options,
                                                  [&](const std::string& operand, std::string&) {
                                                    operands.push_back(operand);
                                                    return true;
                                                  },
                                                  error);
    // The expected values below belong to the single row that parses; another such row would need
    // expectations of its own.
    if (c.error[0] == '\0') {
      EXPECT_EQ(parsed, zri_cli::Parsed::kRun) << error;
      EXPECT_TRUE(quiet && verbose);
      EXPECT_EQ(port, 9000);
      EXPECT_EQ(count, 3);
      EXPECT_EQ(operands, std::vector<std::string>{"-file"});
    } else {
      EXPECT_EQ(parsed, zri_cli::Parsed::kError) << c.args[0];
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_EQ(zri_cli::UsageError("tool", "bad"), "tool: bad\nTry 'tool --help'.\n");
}

// Every code of the table has a meaning and an explanation; the cases where
// the situation tells more name the cause.
TEST(Explanations, EveryCodeSaysWhatItMeansAndWhatToTry) {
  for (const ResultCodeEntry& entry : kResultCodeTable) {
    SCOPED_TRACE(entry.nCode);
    const std::vector<std::string> lines = ExplainFailure(entry.nCode, FailureContext{});
    // Guards the calls below: front and back need a non-empty list, and with one line they would
    // both look at the same text.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), std::string("  meaning: ") + entry.pszMeaning);
    EXPECT_EQ(lines.back(), std::string("  help: ") + entry.pszExplanation);
    EXPECT_EQ(MessageOf(entry.nCode), entry.pszMessage);
  }
  // A code outside the table still gets two lines and a general failure message.
  const std::vector<std::string> unknown = ExplainFailure(-77, FailureContext{});
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(MessageOf(-77), "[ZRI]失败.");
}

TEST(Explanations, TheSituationNamesTheCause) {
  struct Case {
    int code;
    FailureContext context;
    const char* cause;  // part of the "cause:" line; null: there is none
  };
  FailureContext fastHandshake;
  fastHandshake.bOpen = true;
  fastHandshake.dElapsedMs = 36;
  fastHandshake.strCompany = "Wrong Co";
  // Differs from the fast case in the elapsed time alone: 36 ms means the gateway answered and
  // refused, 15003 ms that nothing came.
  FailureContext silentGateway = fastHandshake;
  silentGateway.dElapsedMs = 15003;
  FailureContext logDir;
  logDir.strLogDir = "/var/log/zri";
  FailureContext httpProxy;
  httpProxy.nProxyType = 4;
  const Case cases[] = {
      {ZRI_ERR_HANDSHAKE, fastHandshake, "the company name does not match the gateway's"},
      {ZRI_ERR_HANDSHAKE, fastHandshake, "\"Wrong Co\""},
      {ZRI_ERR_HANDSHAKE, silentGateway, "nothing answered the key handshake within the time-out"},
      {ZRI_ERR_DISABLED, logDir, "could not create or open its log file in /var/log/zri"},
      {ZRI_ERR_SOCKS_CONNECT, httpProxy, "the HTTP proxy itself could not be connected"},
      {ZRI_ERR_SOCKS_CONNECT, FailureContext{}, nullptr},
      {ZRI_ERR_REFUSED, fastHandshake, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::vector<std::string> lines = ExplainFailure(c.code, c.context);
    ASSERT_GE(lines.size(), 2u);
    // Without a known cause there are just the meaning and the help; a cause goes between them as
    // the second of three lines.
    if (c.cause == nullptr) {
      EXPECT_EQ(lines.size(), 2u) << lines[1];
      continue;
    }
    ASSERT_EQ(lines.size(), 3u);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(lines[1].rfind("  cause: ", 0), 0u);
    EXPECT_NE(lines[1].find(c.cause), std::string::npos) << lines[1];
  }
}

// docs/result-codes.md shows the table's rows: each code with its message
// and meaning, and no code the table lacks.
TEST(Explanations, TheDocumentedTableIsTheTable) {
  std::ifstream file(ZRI_SOURCE_DIR "/docs/result-codes.md");
  ASSERT_TRUE(file);
  std::stringstream text;
  text << file.rdbuf();
  // Kept in a named string because the regex iterators point into it for the whole loop.
  const std::string doc = text.str();
  // Captures the code, the message between backticks and the meaning. A row without a number in
  // its first column, such as a heading, does not match.
  const std::regex row(R"(\| (-?\d+) \| `([^`]*)` \| ([^|\n]*) \|)");
  std::vector<int> documented;
  for (std::sregex_iterator it(doc.begin(), doc.end(), row), end; it != end; ++it) {
    const int code = std::stoi((*it)[1]);
    documented.push_back(code);
    const ResultCodeEntry* entry = FindResultCode(code);
    ASSERT_NE(entry, nullptr) << "the docs name code " << code;
    EXPECT_EQ((*it)[2].str(), entry->pszMessage) << code;
    EXPECT_EQ((*it)[3].str(), entry->pszMeaning) << code;
  }
  std::vector<int> table;
  for (const ResultCodeEntry& entry : kResultCodeTable) table.push_back(entry.nCode);
  // Comparing the lists whole also catches a row that is missing, doubled or out of order, which
  // the loop above cannot see.
  EXPECT_EQ(documented, table);
}

}  // namespace
