// Plays every conversation script in the scripts folder, one test each.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptRunner.h"

namespace {

// Runs while googletest registers the tests, before any of them plays. The names are stems without
// ".zs", because Plays builds the path again from the stem.
std::vector<std::string> ScriptNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(ZRI_ACCEPTANCE_SCRIPTS)) {
    if (entry.path().extension() == ".zs") names.push_back(entry.path().stem().string());
  }
  // The order of a directory_iterator is unspecified, so sorting keeps the test order the same on
  // each machine.
  std::sort(names.begin(), names.end());
  return names;
}

class Script : public ::testing::TestWithParam<std::string> {};

TEST_P(Script, Plays) {
  const std::string path = std::string(ZRI_ACCEPTANCE_SCRIPTS) + "/" + GetParam() + ".zs";
  // Binary mode hands ParseScript the bytes as stored, line ends included.
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << path;
  std::stringstream text;
  text << file.rdbuf();
  std::vector<acceptance::ScriptLine> lines;
  std::string error;
  ASSERT_TRUE(acceptance::ParseScript(text.str(), &lines, &error)) << path << ": " << error;
  // A script of nothing but comments would otherwise pass without playing a step.
  ASSERT_FALSE(lines.empty()) << path << " has no steps";
  acceptance::ScriptRunner runner;
  EXPECT_TRUE(runner.Run(lines, &error)) << path << ": " << error;
}

// The script's name becomes the end of the test's name. googletest takes only letters, digits and
// underscores there, so script files must be named that way.
INSTANTIATE_TEST_SUITE_P(Acceptance, Script, ::testing::ValuesIn(ScriptNames()),
                         [](const auto& info) { return info.param; });

// The runner itself: a script that expects what does not happen must fail,
// and lines it cannot read are refused.
TEST(ScriptRunnerSelf, FailsOnAWrongExpectation) {
  std::vector<acceptance::ScriptLine> lines;
  std::string error;
  ASSERT_TRUE(acceptance::ParseScript("open 0\nrequest 0 R|1|2|2001||X|CUST001\nreply-is A|1|2|9999|Y|OK\n",
                                      &lines, &error));
  acceptance::ScriptRunner runner;
  EXPECT_FALSE(runner.Run(lines, &error));
  EXPECT_NE(error.find("line 3"), std::string::npos) << error;
}

TEST(ScriptRunnerSelf, RefusesUnknownGatewaysAndVerbs) {
  std::vector<acceptance::ScriptLine> lines;
  std::string error;
  EXPECT_FALSE(acceptance::ParseScript("gw4 drop\n", &lines, &error));
  EXPECT_FALSE(acceptance::ParseScript("gw\n", &lines, &error));
  lines.clear();
  ASSERT_TRUE(acceptance::ParseScript("# comment\n\n  frobnicate 3\n", &lines, &error));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].nNumber, 3);
  acceptance::ScriptRunner runner;
  EXPECT_FALSE(runner.Run(lines, &error));
}

}  // namespace
