// The library's log at load and unload, and the trace writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "GatewayEmulator.h"
#include "LogTestSupport.h"
#include "ZRInterB2C.h"
#include "base/PacketLog.h"
#include "common/Wait.h"
#include "base/ResultCodes.h"
#include "base/Settings.h"
#include "core/CoreState.h"
#include "base/Text.h"
#include "export/LogSetup.h"
#include "port/Seams.h"
#include "port/System.h"

namespace {

using namespace logtest;

// Commas become dots and the spaces after them are dropped: "2, 0, 10, 7" gives 2.0.10.7. A null
// version is no failure; it gives the bare prefix.
TEST(VersionLine, FourCommaSeparatedNumbers) {
  struct Case {
    const char* version;
    const char* line;
  };
  const Case cases[] = {
      {"2, 0, 10, 7", "[ZRI_B2C]DLL VERSION : 2.0.10.7"},
      {"1,0,0,1", "[ZRI_B2C]DLL VERSION : 1.0.0.1"},
      {"12,345,6789,0", "[ZRI_B2C]DLL VERSION : 12.345.6789.0"},
      {"", "[ZRI_B2C]DLL VERSION : "},
      {nullptr, "[ZRI_B2C]DLL VERSION : "},
  };
  for (const Case& c : cases) {
    char line[128];
    EXPECT_TRUE(FormatVersionLine(c.version, line, sizeof(line))) << c.line;
    EXPECT_STREQ(line, c.line);
  }
}

// Ten bytes hold the nine characters of "[ZRI_B2C]" and the zero, so a cut line is still
// terminated; only the false result tells that text is missing. A null buffer is refused whatever
// size is given.
TEST(VersionLine, SmallBufferIsCutAndReported) {
  char line[10];
  EXPECT_FALSE(FormatVersionLine("1,2,3,4", line, sizeof(line)));
  EXPECT_STREQ(line, "[ZRI_B2C]");
  EXPECT_FALSE(FormatVersionLine("1,2,3,4", nullptr, 10));
}

// Loads and unloads the library's log in a directory of its own. The settings, the disabled flag
// and the log itself are shared by the whole process, so each test sets szLogDir before
// LibraryLogAttach, and the fixture puts the rest in order. No test date is set here, which is why
// the log file is searched for by the form of its name.
class LogSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = MakeTempDir("zri-logsetup-test-");
    ASSERT_FALSE(m_dir.empty());
    CopyText(kDefaultLogKey, g_settings.szLogKey, sizeof(g_settings.szLogKey));
    // A failed attach leaves the library disabled, which would otherwise carry over into the next
    // test.
    SetCoreDisabled(false);
  }
  void TearDown() override {
    // Closes the log before its directory is removed. Some tests have detached already, so a
    // second detach must do no harm.
    LibraryLogDetach();
    SetCoreDisabled(false);
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  // The one dated log file in dir.
  static fs::path OnlyLogFile(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      // 10 characters of prefix, 8 digits and 4 of extension make 22. The search for a non-digit
      // from position 10 must stop at 18, the dot, so names with a further suffix such as
      // ".damaged-1" do not match.
      const bool dated = name.size() == 22 && name.rfind("ZRInterB2C", 0) == 0 && name.substr(18) == ".zrl" &&
                         name.find_first_not_of("0123456789", 10) == 18;
      if (dated) found.push_back(entry.path());
    }
    EXPECT_EQ(found.size(), 1u) << dir;
    // EXPECT_EQ does not leave the function, so an empty path is returned when nothing was found;
    // callers check for it before they read.
    return found.empty() ? fs::path() : found[0];
  }

  fs::path m_dir;
};

TEST_F(LogSetupTest, LoadWritesStartAndVersionLinesUnloadCloses) {
  const fs::path dir = m_dir / "nested" / "logs";  // missing levels are made
  CopyText(dir.string().c_str(), g_settings.szLogDir, sizeof(g_settings.szLogDir));
  ASSERT_TRUE(LibraryLogAttach());
  EXPECT_FALSE(IsCoreDisabled());
  const fs::path file = OnlyLogFile(dir);
  ASSERT_FALSE(file.empty());

  char version[128];
  FormatVersionLine(port::GetProductVersionText(), version, sizeof(version));
  std::vector<Record> records = ReadRecords(file);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "启动日志。");
  EXPECT_EQ(records[1].text, version);
  int parts[4];
  // Catches text after the fourth number: sscanf would then fill tail as well and return 5 instead
  // of 4.
  char tail = 0;
  EXPECT_EQ(std::sscanf(records[1].text.c_str(), "[ZRI_B2C]DLL VERSION : %d.%d.%d.%d%c", &parts[0], &parts[1],
                        &parts[2], &parts[3], &tail),
            4)
      << records[1].text;

  // Each trace line is on disk with a current header at once.
  LibraryLogWriter("[ZRI]100% %s %d");
  EXPECT_EQ(DiskHeader(file).nRecordCount, 3u);
  records = ReadRecords(file);
  ASSERT_EQ(records.size(), 3u);
  // The percent signs come back unchanged: a trace line is stored as text and is not used as a
  // format string.
  EXPECT_EQ(records[2].text, "[ZRI]100% %s %d");
  EXPECT_EQ(records[2].nType, 0);

  LibraryLogDetach();
  records = ReadRecords(file);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].text, "关闭日志。");
  // Closing adds its own record to the count, and the size kept in the header must agree with the
  // size of the file on disk.
  const LogFileHeader disk = DiskHeader(file);
  EXPECT_EQ(disk.nRecordCount, 4u);
  EXPECT_EQ(disk.nFileSize, fs::file_size(file));

  // A trace after unload writes nothing and does not fail.
  const std::vector<uint8_t> before = ReadBytes(file);
  LibraryLogWriter("too late");
  EXPECT_EQ(ReadBytes(file), before);
}

// The packet log as a host's session leaves it: with LogPackets the login
// command (its password as ***), the login answer, each request as it went
// out (field 5 filled in) and its answer, and each pushed packet become
// package records in the order they went out and came in; without it the
// file holds none.
TEST_F(LogSetupTest, PacketsAreLoggedOnlyWithLogPackets) {
  struct Logged {
    std::string kind;
    std::string text;
  };
  // Each round logs into a directory of its own, so OnlyLogFile finds exactly one file and the
  // second round cannot pick up packages of the first.
  for (const int logPackets : {1, 0}) {
    SCOPED_TRACE(logPackets != 0 ? "LogPackets=1" : "LogPackets=0");
    const fs::path dir = m_dir / (logPackets != 0 ? "on" : "off");
    CopyText(dir.string().c_str(), g_settings.szLogDir, sizeof(g_settings.szLogDir));
    // The host passes X in the field after the fifth, yet the expected records show 7 there, so
    // the log must hold the packet as sent and not as the host gave it.
    CopyText("7", g_settings.szOrderType, sizeof(g_settings.szOrderType));
    g_settings.nLogPackets = logPackets;
    ASSERT_TRUE(LibraryLogAttach());
    {
      // The emulator lives in this block only; the session is closed and the gateway gone before
      // the log is examined.
      GatewayOptions options;
      options.company = "Velvet Harbour Futures";
      options.users = {{"CUST001", "secret"}};
      CGatewayEmulator gateway(options);
      std::string error;
      ASSERT_TRUE(gateway.Start(&error)) << error;
      ASSERT_EQ(ZRI_InitSystem_B2C(), ZRI_OK);
      ASSERT_EQ(ZRI_Start_B2C(), ZRI_OK);
      char answer[8192] = {};
      ASSERT_EQ(ZRI_Open_B2C("Velvet Harbour Futures", "127.0.0.1", gateway.Port(), 0, "", 0, "", "",
                             "R|1|1|6011||X|CUST001|secret", answer),
                ZRI_OK);
      ASSERT_EQ(ZRI_SendToServer_B2C("R|2|1|2001||X|CUST001|buy", answer), ZRI_OK);
      ASSERT_TRUE(gateway.Push("B|||12345|pushed"));
      char push[8192] = {};
      int length = 0;
      // The push arrives on its own time, so the test waits up to 5 seconds for it before
      // receiving.
      ASSERT_TRUE(WaitUntil([] { return ZRI_CheckPushDataArrival_B2C() >= 1; }, 5000));
      ASSERT_EQ(ZRI_ReceivePushData_B2C(push, &length), ZRI_OK);
      // The host gets a converted packet: blanks in the empty fields and 13345 for 12345. The log
      // is expected to hold the packet as it came in, "B|||12345|pushed".
      EXPECT_EQ(std::string(push, static_cast<size_t>(length)), "B| | |13345|pushed");
      ZRI_Close_B2C();
      ZRI_Stop_B2C();
      ZRI_CleanUp_B2C();
    }
    const fs::path file = OnlyLogFile(dir);
    // Ends this round's log, so that the records and the header are final when read and the next
    // round can attach to its own directory.
    LibraryLogDetach();
    ASSERT_FALSE(file.empty());
    std::vector<Logged> logged;
    for (const Record& record : ReadRecords(file)) {
      if (record.nType != kLogTypePackage) continue;
      // A package record starts with a field of kPacketFieldSize bytes that gives the packet's
      // kind; the packet text follows it, hence the substr below.
      PacketFieldView view{};
      ASSERT_TRUE(ParsePacketField(record.text.data(), static_cast<int>(record.text.size()), &view));
      EXPECT_EQ(view.nIndex, 0);
      logged.push_back({PacketKindName(view.kind), record.text.substr(kPacketFieldSize)});
    }
    const LogFileHeader header = DiskHeader(file);
    if (logPackets == 0) {
      EXPECT_TRUE(logged.empty());
      EXPECT_EQ(header.nPackageCount, 0u);
      continue;
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"login", "R|1|1|6011| |7|CUST001|***"},
        {"answer", "A|1|1|Y|OK"},
        {"request", "R|2|1|2001| |7|CUST001|buy"},
        {"answer", "A|2|1|2001|Y|OK"},
        {"push", "B|||12345|pushed"},
    };
    // Must be an ASSERT: the loop below indexes logged by the size of expected.
    ASSERT_EQ(logged.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(logged[i].kind, expected[i].first) << i;
      EXPECT_EQ(logged[i].text, expected[i].second) << i;
    }
    EXPECT_EQ(header.nPackageCount, expected.size());
    // Looks through the records of every type, not just the packages, so that the password cannot
    // slip in through a trace line either.
    for (const Record& record : ReadRecords(file)) {
      EXPECT_EQ(record.text.find("secret"), std::string::npos) << record.text;
    }
  }
  // SetUp does not reset these two, so they are put back here for the tests that follow.
  g_settings.nLogPackets = 0;
  g_settings.szOrderType[0] = '\0';
}

// A plain file stands where a directory level is needed, so the log directory cannot be made.
TEST_F(LogSetupTest, LogThatCannotBeMadeDisablesTheLibrary) {
  WriteBytes(m_dir / "afile", {1});
  const fs::path dir = m_dir / "afile" / "logs";
  CopyText(dir.string().c_str(), g_settings.szLogDir, sizeof(g_settings.szLogDir));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(LibraryLogAttach());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(IsCoreDisabled());
  EXPECT_NE(err.find(OnStandardError(u8"无法创建日志文件！")), std::string::npos) << err;
  LibraryLogWriter("goes nowhere");  // no file: nothing happens
}

// Fault hook that makes renames fail and lets every other file operation through, so that the
// damaged file can still be found and read.
bool FailRenames(port::FaultOp op) { return op == port::FaultOp::kFileRename; }

// Loading with a damaged log file of the day, on the test clock (5 March 2024).
class LoadWithDamagedLogTest : public LogDirTest {
 protected:
  // The base comes first, as it provides m_dir. The damaged file must be in place before a test
  // attaches, because it is the attach that finds it.
  void SetUp() override {
    LogDirTest::SetUp();
    CopyText(kDefaultLogKey, g_settings.szLogKey, sizeof(g_settings.szLogKey));
    CopyText(m_dir.string().c_str(), g_settings.szLogDir, sizeof(g_settings.szLogDir));
    SetCoreDisabled(false);
    WriteBytes(Dated("20240305"), m_damaged);
  }
  void TearDown() override {
    // The hook acts on the whole process; it is taken away first so that neither the clean-up nor
    // a later test meets failing renames.
    port::SetFaultHook(nullptr);
    LibraryLogDetach();
    SetCoreDisabled(false);
    LogDirTest::TearDown();
  }

  fs::path Aside() const { return m_dir / "ZRInterB2C20240305.zrl.damaged-1"; }

  // All zero bytes, so the header decodes to bad data, as the ZeroHeaderIsBadData test shows at
  // the format level.
  const std::vector<uint8_t> m_damaged = std::vector<uint8_t>(4096, 0);
};

// The old file keeps its bytes under the new name, and a new log takes the day's name. The note
// about it stands between the start record and the version line, so it is written while the log is
// being opened.
TEST_F(LoadWithDamagedLogTest, DamagedFileIsSetAsideAndTheLibraryStaysEnabled) {
  ASSERT_TRUE(LibraryLogAttach());
  EXPECT_FALSE(IsCoreDisabled());
  EXPECT_EQ(ReadBytes(Aside()), m_damaged);
  LibraryLogDetach();
  const std::vector<Record> records = ReadRecords(Dated("20240305"));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].text, "启动日志。");
  // Compares the beginning only; the reason after "damaged log header: " is left open.
  EXPECT_EQ(records[1].text.rfind("[ZRI]LOG FILE SET ASIDE : " + Aside().string() + " (damaged log header: ", 0), 0u)
      << records[1].text;
  EXPECT_EQ(records[2].text.rfind("[ZRI_B2C]DLL VERSION : ", 0), 0u) << records[2].text;
  EXPECT_EQ(records[3].text, "关闭日志。");
}

// When the damaged file cannot be moved away, the attach must fail rather than write over it, and
// the one line on standard error must name both the damage and the failed rename.
TEST_F(LoadWithDamagedLogTest, FileThatCannotBeSetAsideDisablesTheLibraryAndSaysWhy) {
  port::SetFaultHook(FailRenames);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(LibraryLogAttach());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(IsCoreDisabled());
  EXPECT_EQ(ReadBytes(Dated("20240305")), m_damaged) << "the damaged file is left as it was";
  EXPECT_FALSE(fs::exists(Aside()));
  // One line: the message, the file, what is wrong with it and why it stays.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  for (const std::string& part : {OnStandardError(u8"日志文件数据错误！"), Dated("20240305").string() + ": damaged log header: "}) {
    EXPECT_NE(err.find(part), std::string::npos) << part << " in " << err;
  }
  // Then the system's reason (the injected failure: a write-protected medium).
  const std::string cannot = "; it cannot be renamed to " + Aside().string() + ": ";
  // The position is kept because the next check looks at what follows this text.
  const size_t at = err.find(cannot);
  ASSERT_NE(at, std::string::npos) << err;
  // More than one character must follow, so a line break alone does not pass for the system's
  // reason.
  EXPECT_GT(err.size(), at + cannot.size() + 1) << err;
  // After a failed attach a trace must not reach the damaged file, which still has the day's name.
  LibraryLogWriter("goes nowhere");
  EXPECT_EQ(ReadBytes(Dated("20240305")), m_damaged);
}

}  // namespace
