// The built library in a process of its own: its log at load and unload.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "port/Clock.h"
#include "port/Process.h"

namespace {

using namespace logtest;

// Starts a small probe program that loads the built library, initialises it and cleans up, and
// judges the run from outside: by the printed result, the standard error text and the log files
// left on disk. RunProbe starts one probe through the shell with a controlled environment; the
// test with many hosts starts its probes through port::RunProcess instead. The logs are read back
// after the probe has ended, so the closing record and the final header are already in the file.
// Everything a test writes lies under m_dir, which TearDown removes.
class LibraryLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = MakeTempDir("zri-libload-test-");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  // Runs the probe with LogDir set (an empty logDir: not set) and the
  // settings file settingsFile (empty: none); returns its standard output.
  std::string RunProbe(const fs::path& logDir, std::string& err, const fs::path& settingsFile = {}) {
    const fs::path out = m_dir / "probe.out", errFile = m_dir / "probe.err";
    const std::string ini = settingsFile.empty() ? "" : " ZRINTER_INI='" + settingsFile.string() + "'";
    const std::string dir = logDir.empty() ? " -u LogDir" : " LogDir='" + logDir.string() + "'";
    // The settings a developer may have in the environment are removed first, then the chosen ones
    // are added, so a run depends only on its arguments. The single quotes keep paths with spaces
    // in one piece.
    const std::string command = "env -u ZRINTER_INI -u LogKey -u OrderType -u SpinWaitUs" + dir + ini + " '" +
                                ZRI_LOAD_PROBE + "' >'" + out.string() + "' 2>'" + errFile.string() + "'";
    // The probe returns 0 whatever ZRI_InitSystem_B2C gave, so this check only shows that it
    // started and ended normally. The result of the initialisation is in the returned text, as in
    // "init=-13".
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::vector<uint8_t> o = ReadBytes(out), e = ReadBytes(errFile);
    err.assign(e.begin(), e.end());
    return std::string(o.begin(), o.end());
  }

  fs::path m_dir;
};

TEST_F(LibraryLoadTest, LoadOpensLogWithVersionLineAndUnloadClosesIt) {
  const fs::path logDir = m_dir / "logs";
  std::string err;
  EXPECT_EQ(RunProbe(logDir, err), "init=0\n") << err;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logDir)) files.push_back(entry.path());
  // Exactly one file is expected, since this is the only run in a directory that did not exist
  // before.
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // 10 characters of "ZRInterB2C", 8 digits of the date and 4 of ".zrl" make 22. The date itself
  // is left open because the probe runs on the real clock.
  EXPECT_EQ(name.size(), 22u) << name;
  EXPECT_EQ(name.rfind("ZRInterB2C", 0), 0u) << name;

  const std::vector<Record> records = ReadRecords(files[0]);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].text, "启动日志。");
  EXPECT_EQ(records[1].text, std::string("[ZRI_B2C]DLL VERSION : ") + ZRI_EXPECTED_VERSION);
  EXPECT_EQ(records.back().text, "关闭日志。");
  for (const Record& r : records) EXPECT_EQ(r.nType, 0) << r.text;
  const LogFileHeader disk = DiskHeader(files[0]);
  // The header on disk may lag behind while a log is open. After the unload it has to agree with
  // the records and the file size.
  EXPECT_EQ(disk.nRecordCount, records.size());
  EXPECT_EQ(disk.nFileSize, fs::file_size(files[0]));
}

TEST_F(LibraryLoadTest, LogThatCannotBeSetUpDisablesTheCore) {
  // A plain file stands where a parent directory is needed, so "afile/logs" cannot be created,
  // whatever rights the test runs with.
  WriteBytes(m_dir / "afile", {1});
  std::string err;
  EXPECT_EQ(RunProbe(m_dir / "afile" / "logs", err), "init=-13\n");
  // UTF-8 on a Linux terminal, with the file and the system's reason.
  EXPECT_NE(err.find(OnStandardError(u8"[ZRInterB2C] 无法创建日志文件！ ") + (m_dir / "afile" / "logs").string()), std::string::npos) << err;
  EXPECT_NE(err.find("Not a directory"), std::string::npos) << err;
}

// A settings file with mistakes: keys in other cases still count, and each
// mistake is one warning line in the log, right after the version line.
TEST_F(LibraryLoadTest, SettingsMistakesAreWarnedInTheLogAtLoad) {
  const fs::path logDir = m_dir / "logs";
  const fs::path ini = m_dir / "settings.ini";
  const std::string text = "logdir=" + logDir.string() + "\nOrdertype=7\nSpinWaitUs=abc\nLogKey=abcdefghij\nFrobnicate=1\n";
  WriteBytes(ini, std::vector<uint8_t>(text.begin(), text.end()));
  std::string err;
  // The empty log directory leaves LogDir out of the environment, so the place of the log can only
  // come from the settings file.
  EXPECT_EQ(RunProbe({}, err, ini), "init=0\n") << err;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logDir)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u) << "the log went where logdir= said";
  // No key is passed: the ten-character LogKey is ignored, so the log is scrambled with the
  // built-in key. A log written with the refused key would fail to open here.
  const std::vector<Record> records = ReadRecords(files[0]);
  // The start record, the version line, three warnings and the closing record make six, so
  // records[5] below exists even in the shortest log.
  ASSERT_GE(records.size(), 6u);
  EXPECT_EQ(records[1].text, std::string("[ZRI_B2C]DLL VERSION : ") + ZRI_EXPECTED_VERSION);
  const std::string at = "[ZRI]SETTINGS : " + ini.string() + " line ";
  EXPECT_EQ(records[2].text, at + "3: SpinWaitUs \"abc\" is not a whole number from 0 to 100000: left out");
  EXPECT_EQ(records[3].text, at + "4: LogKey of 10 characters is ignored: it takes 1 to 9, the built-in key stays");
  EXPECT_EQ(records[4].text.rfind(at + "5: unknown key \"Frobnicate\": left out", 0), 0u) << records[4].text;
  EXPECT_EQ(records[5].text.find("SETTINGS"), std::string::npos) << "three warnings, no more";
}

TEST_F(LibraryLoadTest, ASettingsFileThatIsMissingIsWarnedInTheLog) {
  const fs::path logDir = m_dir / "logs";
  std::string err;
  // A named but missing settings file is no reason to fail: the result stays 0, and LogDir from
  // the environment still counts.
  EXPECT_EQ(RunProbe(logDir, err, m_dir / "missing.ini"), "init=0\n") << err;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logDir)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::vector<Record> records = ReadRecords(files[0]);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[2].text, "[ZRI]SETTINGS : the settings file named by ZRINTER_INI, " + (m_dir / "missing.ini").string() +
                                 " cannot be read (No such file or directory): its settings are left out");
}

// Today's log file name, on the real clock the probe uses.
std::string TodaysLogName() {
  const port::CalendarTime now = port::GetLocalCalendarTime();
  char name[32];
  std::snprintf(name, sizeof(name), "ZRInterB2C%04d%02d%02d.zrl", now.nYear, now.nMonth, now.nDay);
  return name;
}

TEST_F(LibraryLoadTest, DamagedLogFileOfTheDayNoLongerDisablesTheCore) {
  const fs::path logDir = m_dir / "logs";
  fs::create_directories(logDir);
  const std::string name = TodaysLogName();
  // 300 bytes is less than the 560 of a header, so the file is judged damaged by its size alone.
  const std::vector<uint8_t> damaged(300, 1);
  WriteBytes(logDir / name, damaged);
  std::string err;
  const std::string out = RunProbe(logDir, err);
  // The name was made before the probe ran. If midnight passed in between, the probe may have used
  // the next day's file, and the checks below would look at the wrong one.
  if (TodaysLogName() != name) GTEST_SKIP() << "the date changed while the probe ran";
  EXPECT_EQ(out, "init=0\n") << err;
  EXPECT_EQ(ReadBytes(logDir / (name + ".damaged-1")), damaged);
  const std::vector<Record> records = ReadRecords(logDir / name);
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(records[0].text, "启动日志。");
  EXPECT_EQ(records[1].text, "[ZRI]LOG FILE SET ASIDE : " + (logDir / name).string() +
                                 ".damaged-1 (file shorter than its header: 300 bytes, a header takes 560)");
  EXPECT_EQ(records[2].text, std::string("[ZRI_B2C]DLL VERSION : ") + ZRI_EXPECTED_VERSION);
}

// Hosts that load the library in one directory at once (two copies of a
// program, a dozen tool runs): every run keeps its log records, whole and in
// a file no other run writes at the same time; no file is set aside, no
// library disabled.
TEST_F(LibraryLoadTest, HostsLoadingAtOnceInOneDirectoryEachKeepTheirLogWhole) {
  constexpr int kHosts = 12;
  constexpr int kRounds = 3;
  const fs::path logDir = m_dir / "logs";
  // Declared outside the threads because they hold pointers into it through setEnv; it lives until
  // all of them are joined.
  const std::string setting = "LogDir=" + logDir.string();
  for (int round = 0; round < kRounds; ++round) {
    // Each thread writes only its own element, so no lock is needed. The starting value -100 makes
    // a host that never stored its exit code fail the check for 0.
    std::vector<int> codes(kHosts, -100);
    std::vector<std::thread> hosts;
    for (int host = 0; host < kHosts; ++host) {
      hosts.emplace_back([&, host] {
        const std::string out = (m_dir / ("host-" + std::to_string(host) + ".out")).string();
        const std::string err = (m_dir / ("host-" + std::to_string(host) + ".err")).string();
        const char* const argv[] = {ZRI_LOAD_PROBE, nullptr};
        const char* const setEnv[] = {setting.c_str(), nullptr};
        const char* const unsetEnv[] = {"ZRINTER_INI", "LogKey", nullptr};
        port::ProcessOptions options;
        options.argv = argv;
        options.setEnv = setEnv;
        options.unsetEnv = unsetEnv;
        options.stdoutPath = out.c_str();
        options.stderrPath = err.c_str();
        codes[static_cast<size_t>(host)] = port::RunProcess(options, 60000);
        const std::vector<uint8_t> printed = ReadBytes(out), complaints = ReadBytes(err);
        std::string text(printed.begin(), printed.end());
        std::erase(text, '\r');  // a Windows probe prints text lines
        EXPECT_EQ(text, "init=0\n") << "round " << round << " host " << host << ": "
                                     << std::string(complaints.begin(), complaints.end());
      });
    }
    for (std::thread& host : hosts) host.join();
    for (int host = 0; host < kHosts; ++host) EXPECT_EQ(codes[static_cast<size_t>(host)], 0) << host;
  }

  // Runs are counted over the whole directory, since a host that finds the day's file in use
  // writes to a further file. The files of earlier rounds stay, so the total must be 12 * 3 = 36.
  int runs = 0;
  for (const auto& entry : fs::directory_iterator(logDir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".damaged-"), std::string::npos) << name;
    // Runs one after another: start record, ..., closing record.
    bool inRun = false;
    for (const Record& r : ReadRecords(entry.path())) {
      if (r.text == "启动日志。") {
        EXPECT_FALSE(inRun) << name << ": a run starts inside another at offset " << r.nOffset;
        inRun = true;
        ++runs;
      } else if (r.text == "关闭日志。") {
        EXPECT_TRUE(inRun) << name << ": a closing record outside a run at offset " << r.nOffset;
        inRun = false;
      }
    }
    EXPECT_FALSE(inRun) << name << ": the last run is not closed";
  }
  EXPECT_EQ(runs, kHosts * kRounds);
}

}  // namespace
