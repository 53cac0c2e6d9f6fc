// Several processes writing the log of one directory at once, each with a
// log writer of its own (the writer probe): one writer per file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "port/Clock.h"
#include "port/Process.h"

namespace {

using namespace logtest;

const std::string kStartText = "启动日志。";
const std::string kCloseText = "关闭日志。";
constexpr int kLines = 300;

class LogProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = MakeTempDir("zri-logproc-test-");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  fs::path Logs() const { return m_dir / "logs"; }
  fs::path Sync() const { return m_dir / "sync"; }
  // The probes' date is 5 March 2024; copy 1 is the day's own file.
  fs::path DayFile(int copy) const {
    return Logs() / ("ZRInterB2C20240305" + (copy == 1 ? std::string() : "-" + std::to_string(copy)) + ".zrl");
  }

  void FreshDirectories() const {
    fs::remove_all(Logs());
    fs::remove_all(Sync());
    fs::create_directories(Logs());
    fs::create_directories(Sync());
  }

  // Starts peers probes on the log directory, lets them open the day file at
  // one moment, and returns their exit codes (their standard error in
  // m_dir/probe-ID.err).
  std::vector<int> RunProbes(int peers) {
    std::vector<int> codes(static_cast<size_t>(peers), -100);
    std::vector<std::thread> threads;
    for (int id = 0; id < peers; ++id) {
      threads.emplace_back([this, id, peers, &codes] {
        const std::string logs = Logs().string(), sync = Sync().string(), idText = std::to_string(id);
        const std::string peersText = std::to_string(peers), lines = std::to_string(kLines);
        const std::string err = (m_dir / ("probe-" + idText + ".err")).string();
        const char* const argv[] = {ZRI_LOG_WRITER_PROBE, logs.c_str(), sync.c_str(), idText.c_str(),
                                    peersText.c_str(), lines.c_str(), nullptr};
        port::ProcessOptions options;
        options.argv = argv;
        options.stderrPath = err.c_str();
        codes[static_cast<size_t>(id)] = port::RunProcess(options, 120000);
      });
    }
    EXPECT_TRUE(WaitForReadyProbes(peers));
    std::ofstream(Sync() / "go").put('1');  // also when not all came: they end by themselves then
    for (std::thread& thread : threads) thread.join();
    return codes;
  }

  bool WaitForReadyProbes(int peers) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      int ready = 0;
      for (const auto& entry : fs::directory_iterator(Sync())) {
        if (entry.path().filename().string().rfind("ready-", 0) == 0) ++ready;
      }
      if (ready >= peers) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      port::SleepMs(1);
    }
  }

  std::string ProbeErrors(int id) const {
    const std::vector<uint8_t> bytes = ReadBytes(m_dir / ("probe-" + std::to_string(id) + ".err"));
    return std::string(bytes.begin(), bytes.end());
  }

  std::set<std::string> LogNames() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Logs())) names.insert(entry.path().filename().string());
    return names;
  }

  // The probe whose run the file holds, whole: the start record, for a
  // further file the note on the day's own file, its kLines lines in order,
  // the closing record. -1 when the file holds anything else.
  int WriterOf(const fs::path& file, bool further) const {
    const std::vector<Record> records = ReadRecords(file);
    const size_t head = further ? 2 : 1;
    EXPECT_EQ(records.size(), head + kLines + 1) << file;
    if (records.size() != head + kLines + 1) return -1;
    EXPECT_EQ(records.front().text, kStartText) << file;
    if (further) {
      EXPECT_EQ(records[1].text, InUseNote(DayFile(1))) << file;
    }
    EXPECT_EQ(records.back().text, kCloseText) << file;
    int writer = -1;
    for (int i = 0; i < kLines; ++i) {
      int id = -1, line = -1;
      const std::string& text = records[head + static_cast<size_t>(i)].text;
      EXPECT_EQ(std::sscanf(text.c_str(), "P%d L%d", &id, &line), 2) << file << ": " << text;
      if (writer < 0) writer = id;
      EXPECT_EQ(id, writer) << file << ": two processes in one file";
      EXPECT_EQ(line, i) << file;
    }
    EXPECT_EQ(DiskHeader(file).nRecordCount, records.size()) << file;
    return writer;
  }

  fs::path m_dir;
};

// Every process holds its file while the others write theirs: each gets a
// file of its own, the first the day's own, the others -2, -3, ...; none is
// judged damaged or set aside, none is refused.
TEST_F(LogProcessesTest, ProcessesOpeningTheDayFileAtOnceEachWriteAFileOfTheirOwn) {
  for (const int peers : {2, 12}) {
    SCOPED_TRACE(std::to_string(peers) + " processes");
    FreshDirectories();
    const std::vector<int> codes = RunProbes(peers);
    for (int id = 0; id < peers; ++id) EXPECT_EQ(codes[static_cast<size_t>(id)], 0) << id << ": " << ProbeErrors(id);
    std::set<std::string> expected;
    for (int copy = 1; copy <= peers; ++copy) expected.insert(DayFile(copy).filename().string());
    EXPECT_EQ(LogNames(), expected);
    std::set<int> writers;
    for (int copy = 1; copy <= peers; ++copy) {
      if (!fs::exists(DayFile(copy))) continue;
      const int writer = WriterOf(DayFile(copy), copy > 1);
      EXPECT_TRUE(writers.insert(writer).second) << "probe " << writer << " in two files";
    }
    EXPECT_EQ(writers.size(), static_cast<size_t>(peers));
  }
}

// Held by this process, the damaged day file is neither read for damage nor
// renamed by the probe, which writes the day's -2.
TEST_F(LogProcessesTest, ADayFileHeldByAnotherProcessIsLeftAsItIs) {
  FreshDirectories();
  const std::vector<uint8_t> damaged(300, 1);
  WriteBytes(DayFile(1), damaged);
  HeldFile held(DayFile(1));
  const std::vector<int> codes = RunProbes(1);
  EXPECT_EQ(codes[0], 0) << ProbeErrors(0);
  EXPECT_EQ(ReadBytes(DayFile(1)), damaged);
  EXPECT_EQ(LogNames(), (std::set<std::string>{DayFile(1).filename().string(), DayFile(2).filename().string()}));
  EXPECT_EQ(WriterOf(DayFile(2), true), 0);
}

}  // namespace
