// Shared pieces of the log tests: a temporary directory, a clock the test
// drives, file helpers, and a file held as another writer holds it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/Settings.h"
#include "port/Charset.h"
#include "port/Clock.h"
#include "port/FileSystem.h"
#include "support/LogClock.h"
#include "support/LogFile.h"
#include "support/LogFormat.h"
#include "support/LogReader.h"

namespace logtest {

namespace fs = std::filesystem;

// A UTF-8 literal as bytes, for a test compiled with GBK literals: what the
// tools and the standard error line show.
inline std::string U8(const char8_t* text) { return std::string(reinterpret_cast<const char*>(text)); }

// A text as the library's standard error line shows it (port::ShowErrorBox):
// UTF-8 for a Linux terminal, the system's GBK on Windows.
inline std::string OnStandardError(const char8_t* text) {
#if defined(_WIN32)
  std::string gbk;
  port::ConvertText(port::TextEncoding::kUtf8, port::TextEncoding::kGbk, U8(text), gbk);
  return gbk;
#else
  return U8(text);
#endif
}

// The clock the tests drive: a tick counter and a calendar time.
inline std::atomic<uint32_t> g_tick{1000};
inline std::mutex g_calendarLock;
inline port::CalendarTime g_calendar{2024, 3, 5, 2, 10, 20, 30};

inline uint32_t FakeTick() { return g_tick.load(); }
inline port::CalendarTime FakeCalendar() {
  std::lock_guard<std::mutex> guard(g_calendarLock);
  return g_calendar;
}

// Sets the calendar and moves the ticks past the clock cache's 10 seconds,
// so the next timestamp reads the new calendar time.
inline void SetCalendar(int year, int month, int day, int hour, int minute, int second) {
  {
    std::lock_guard<std::mutex> guard(g_calendarLock);
    g_calendar = port::CalendarTime{year, month, day, 0, hour, minute, second};
  }
  g_tick.fetch_add(10001);
}

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The header as stored in the file, unscrambled with key (null: built-in key).
inline LogFileHeader DiskHeader(const fs::path& path, const char* key = nullptr) {
  LogFileHeader header{};
  const std::vector<uint8_t> bytes = ReadBytes(path);
  EXPECT_GE(bytes.size(), static_cast<size_t>(kLogHeaderSize)) << path;
  if (bytes.size() >= static_cast<size_t>(kLogHeaderSize)) {
    DecodeLogHeader(bytes.data(), key != nullptr ? key : kDefaultLogKey, header);
  }
  return header;
}

struct Record {
  int16_t nType;
  std::string timestamp;
  std::string text;
  uint32_t nOffset;
};

// Every record of the file as the reader gives it; the test fails on a
// damaged or truncated record.
inline std::vector<Record> ReadRecords(const fs::path& path, const char* key = nullptr) {
  std::vector<Record> records;
  CLogReader reader;
  EXPECT_EQ(reader.Open(path.string().c_str(), key), LogOpenResult::kOk) << path;
  LogRecordView view{};
  for (;;) {
    const LogNextResult result = reader.Next(view);
    if (result == LogNextResult::kEnd) break;
    EXPECT_EQ(result, LogNextResult::kRecord) << "at offset " << reader.Position();
    if (result != LogNextResult::kRecord) break;
    records.push_back({view.nType, view.szTimestamp, std::string(view.pData, static_cast<size_t>(view.nLength)),
                       view.nOffset});
  }
  return records;
}

// A log file open and locked as another process's log holds it (a second
// open of a file is refused its lock in one process as in two). The file is
// made empty when missing; its bytes are left as they are.
class HeldFile {
 public:
  explicit HeldFile(const fs::path& path) {
    char why[160] = {};
    m_pFile = port::OpenFileForUpdate(path.string().c_str(), why, sizeof(why));
    EXPECT_NE(m_pFile, nullptr) << path << ": " << why;
    if (m_pFile != nullptr) {
      EXPECT_EQ(m_lock.TryLock(m_pFile, why, sizeof(why)), port::LockResult::kLocked) << path;
    }
  }
  ~HeldFile() {
    m_lock.Release();
    if (m_pFile != nullptr) std::fclose(m_pFile);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  std::FILE* m_pFile = nullptr;
  port::FileLock m_lock;
};

// The line a log writes after its start record when the day's own file is
// in use by another process.
inline std::string InUseNote(const fs::path& dayFile) {
  return "[ZRI]LOG FILE IN USE : " + dayFile.string() + " (by another process)";
}

// A new empty directory under the system's temporary directory.
inline fs::path MakeTempDir(const char* prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(dir, error)) return dir;
  }
  return fs::path();
}

// A temporary directory and the driven clock, for each test.
class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = MakeTempDir("zri-log-test-");
    ASSERT_FALSE(m_dir.empty());
    g_tick.store(1000);
    SetCalendar(2024, 3, 5, 10, 20, 30);
    port::SetTickSource(FakeTick);
    port::SetCalendarSource(FakeCalendar);
    m_clock = std::make_unique<CLogClock>();
    m_clock->Now();  // the first call starts the clock's 10-second window
  }
  void TearDown() override {
    port::SetTickSource(nullptr);
    port::SetCalendarSource(nullptr);
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  // m_dir with a trailing separator, as SetFileName takes it.
  std::string Dir() const { return m_dir.string() + "/"; }
  fs::path Dated(const char* date) const { return m_dir / (std::string("ZRInterB2C") + date + ".zrl"); }

  // A log named like the library's, in the test directory, on the test clock.
  std::unique_ptr<CLogFile> MakeLog(const char* key = nullptr) {
    auto log = std::make_unique<CLogFile>(key, m_clock.get());
    EXPECT_TRUE(log->SetFileName(Dir().c_str(), "ZRInterB2C", ".zrl", 7, 30));
    return log;
  }

  fs::path m_dir;
  std::unique_ptr<CLogClock> m_clock;
};

}  // namespace logtest
