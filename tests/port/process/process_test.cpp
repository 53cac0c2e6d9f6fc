// Running a program to its end: exit code, arguments that need quoting,
// output files, environment changes, the time-out and a missing program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "port/Env.h"
#include "port/Process.h"

namespace {

namespace fs = std::filesystem;

// Runs the helper program through port::RunProcess and compares what it wrote. Run sends both
// output streams to files in a directory made for the test, and Read fetches them once the call
// has returned; a further Run in the same test would use the same two files.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("zri-process-test-" + std::to_string(random()));
    fs::create_directories(m_dir);
    m_out = (m_dir / "out.txt").string();
    m_err = (m_dir / "err.txt").string();
  }
  void TearDown() override {
    // With the error code given, remove_all reports a failure there instead of throwing out of
    // TearDown.
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    std::string withoutCr;
    for (char c : s) {
      // On Windows a program's text output ends lines with CR LF; dropping the CR lets one
      // expected text serve all platforms. A file that cannot be opened reads as empty.
      if (c != '\r') withoutCr += c;
    }
    return withoutCr;
  }
  // argv and both environment lists end with a null pointer. The result is the program's exit
  // code, or one of the constants for a time-out or a program that was not started.
  int Run(const char* const* argv, const char* const* setEnv = nullptr, const char* const* unsetEnv = nullptr,
          uint32_t timeoutMs = 30000) {
    port::ProcessOptions options;
    options.argv = argv;
    options.setEnv = setEnv;
    options.unsetEnv = unsetEnv;
    options.stdoutPath = m_out.c_str();
    options.stderrPath = m_err.c_str();
    return port::RunProcess(options, timeoutMs);
  }

  fs::path m_dir;
  std::string m_out;
  std::string m_err;
};

TEST_F(ProcessTest, ExitCodeArgumentsAndOutputFiles) {
  // The arguments are ones a command line easily spoils: a space, a quote, a backslash at the end
  // and an empty string. The empty one shows up as the second of the two newlines closing the
  // expected output.
  const char* const argv[] = {ZRI_PROCESS_CHILD, "exit", "7", "two words", "quote\"d", "back\\slash\\", "", nullptr};
  EXPECT_EQ(Run(argv), 7);
  EXPECT_EQ(Read(m_out), "two words\nquote\"d\nback\\slash\\\n\n");
  EXPECT_EQ(Read(m_err), "to stderr\n");
}

TEST_F(ProcessTest, EnvironmentIsInheritedLessRemovedNamesWithSetEntries) {
  // These go into the test process itself, since the child inherits from it; the two lists then
  // change only what the child sees.
  ASSERT_TRUE(port::SetEnvironmentValue("ZRI_PROCESS_KEPT", "kept"));
  ASSERT_TRUE(port::SetEnvironmentValue("ZRI_PROCESS_REMOVED", "x"));
  ASSERT_TRUE(port::SetEnvironmentValue("ZRI_PROCESS_CHANGED", "old"));
  const char* const argv[] = {ZRI_PROCESS_CHILD, "env", "ZRI_PROCESS_KEPT", "ZRI_PROCESS_REMOVED",
                              "ZRI_PROCESS_CHANGED", "ZRI_PROCESS_NEW", nullptr};
  const char* const setEnv[] = {"ZRI_PROCESS_CHANGED=new", "ZRI_PROCESS_NEW=C:\\logs\\day", nullptr};
  const char* const unsetEnv[] = {"ZRI_PROCESS_REMOVED", nullptr};
  EXPECT_EQ(Run(argv, setEnv, unsetEnv), 0);
  EXPECT_EQ(Read(m_out),
            "ZRI_PROCESS_KEPT=kept\nZRI_PROCESS_REMOVED unset\nZRI_PROCESS_CHANGED=new\n"
            "ZRI_PROCESS_NEW=C:\\logs\\day\n");
  // Removes the variables again, so that later tests in this process do not inherit them.
  port::SetEnvironmentValue("ZRI_PROCESS_KEPT", nullptr);
  port::SetEnvironmentValue("ZRI_PROCESS_REMOVED", nullptr);
  port::SetEnvironmentValue("ZRI_PROCESS_CHANGED", nullptr);
}

TEST_F(ProcessTest, ProgramRunningPastTheTimeOutIsEnded) {
  const char* const argv[] = {ZRI_PROCESS_CHILD, "sleep", nullptr};
  // The child would sleep for 30 seconds, so with a limit of 200 ms the time-out always comes
  // first.
  EXPECT_EQ(Run(argv, nullptr, nullptr, 200), port::kProcessTimedOut);
}

TEST_F(ProcessTest, MissingProgramIsNotStarted) {
  // The path lies in the directory just created, so no program of that name can exist there.
  const std::string missing = (m_dir / "no-such-program").string();
  const char* const argv[] = {missing.c_str(), nullptr};
  EXPECT_EQ(Run(argv), port::kProcessNotStarted);
}

}  // namespace
