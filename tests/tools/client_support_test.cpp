// The parts of zri-client that need no library: text conversion, latency
// summary and the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Gbk.h"
#include "Latency.h"
#include "Options.h"

namespace {

using namespace zri_client;

// UTF-8 and GBK byte strings written out, independent of the build's
// execution character set.
const std::string kUtf8Success = "\xE6\x88\x90\xE5\x8A\x9F";  // 成功
const std::string kGbkSuccess = "\xB3\xC9\xB9\xA6";

TEST(GbkConversion, RoundTripsChineseAndAscii) {
  EXPECT_EQ(GbkToUtf8("[ZRI]" + kGbkSuccess + "."), "[ZRI]" + kUtf8Success + ".");
  std::string gbk;
  ASSERT_TRUE(Utf8ToGbk("A|" + kUtf8Success + "|", gbk));
  EXPECT_EQ(gbk, "A|" + kGbkSuccess + "|");
}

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

TEST(GbkConversion, ConvertsInPlace) {
  std::string text = "Co " + kUtf8Success;
  ASSERT_TRUE(Utf8ToGbk(text, text));
  EXPECT_EQ(text, "Co " + kGbkSuccess);
}

TEST(GbkConversion, RefusesInvalidUtf8AndCharactersGbkLacks) {
  std::string gbk;
  EXPECT_FALSE(Utf8ToGbk("\xE6\x88", gbk));            // cut-off sequence
  EXPECT_FALSE(Utf8ToGbk("\xC3\x28", gbk));            // invalid continuation
  EXPECT_FALSE(Utf8ToGbk("\xF0\x9F\x98\x80", gbk));    // an emoji: not in GBK
}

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

TEST(Latency, SummarySortsItsSamples) {
  const LatencySummary s = Summarise({5, 1, 4, 2, 3});
  EXPECT_EQ(s.nSamples, 5u);
  EXPECT_EQ(s.dMin, 1);
  EXPECT_EQ(s.dMedian, 3);
  EXPECT_EQ(s.dMax, 5);
  EXPECT_EQ(s.dP99, 5);
  EXPECT_DOUBLE_EQ(s.dMean, 3);
}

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
  EXPECT_EQ(o.nProxyType, 3);
  EXPECT_EQ(o.requests, (std::vector<std::string>{"R|1", "R|2"}));
  EXPECT_EQ(o.nCount, 3);
  EXPECT_DOUBLE_EQ(o.dRate, 2.5);
  EXPECT_TRUE(o.bQuiet);
  EXPECT_EQ(o.strInput, "reqs.txt");
  EXPECT_EQ(LoginCommand(o), "R|1|1|6011||X|C1|pw");
}

TEST(Options, LoginCommandGivenWinsAndValueMayContainEquals) {
  ClientOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--port=1", "--company", "a=b", "--login=R|1|1|61||X|x|C9|pw", "--user", "ignored"}, o, error),
            ParseResult::kRun);
  EXPECT_EQ(o.strCompany, "a=b");
  EXPECT_EQ(LoginCommand(o), "R|1|1|61||X|x|C9|pw");
}

TEST(Options, HelpAndVersionWinOverMissingValues) {
  ClientOptions o;
  std::string error;
  EXPECT_EQ(Parse({"--help"}, o, error), ParseResult::kHelp);
  EXPECT_EQ(Parse({"--port", "1", "-V"}, o, error), ParseResult::kVersion);
}

}  // namespace
