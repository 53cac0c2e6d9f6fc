// One of several processes that write the log of one directory at once, as
// copies of a host do: names the day file as the library does (on a fixed
// date), waits for the word to start, opens it, waits until all its peers
// have opened theirs, so that every one holds its file while the others
// write, then writes COUNT lines "P<id> L<i>" and closes.
//
// Usage: zri_log_writer_probe LOG-DIR SYNC-DIR ID PEERS COUNT
// Exit status: 0 done; 2 usage; 3 the log did not open; 4 the start or the
// peers did not come within 60 seconds; 5 a line was not written.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/Settings.h"
#include "port/Clock.h"
#include "port/FileSystem.h"
#include "support/LogFile.h"
#include "support/LogFormat.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kPatience = std::chrono::seconds(60);

port::CalendarTime FixedCalendar() { return port::CalendarTime{2024, 3, 5, 2, 10, 20, 30}; }

void Touch(const fs::path& path) { std::ofstream(path).put('1'); }

// Files in dir whose names start with prefix.
int CountFiles(const fs::path& dir, const std::string& prefix) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// Waits, polling, until dir holds at least count files named prefix...
bool WaitForFiles(const fs::path& dir, const std::string& prefix, int count) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (CountFiles(dir, prefix) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    port::SleepMs(1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: zri_log_writer_probe LOG-DIR SYNC-DIR ID PEERS COUNT\n", stderr);
    return 2;
  }
  const std::string logDir = std::string(argv[1]) + static_cast<char>(port::kPathSeparator);
  const fs::path syncDir = argv[2];
  const int id = std::atoi(argv[3]);
  const int peers = std::atoi(argv[4]);
  const int count = std::atoi(argv[5]);
  port::SetCalendarSource(FixedCalendar);

  CLogFile log(kDefaultLogKey);
  if (!log.SetFileName(logDir.c_str(), "ZRInterB2C", ".zrl", 7, 30)) return 3;
  Touch(syncDir / ("ready-" + std::to_string(id)));
  if (!WaitForFiles(syncDir, "go", 1)) return 4;
  if (!log.Open(nullptr)) return 3;
  Touch(syncDir / ("opened-" + std::to_string(id)));
  if (!WaitForFiles(syncDir, "opened-", peers)) return 4;
  for (int i = 0; i < count; ++i) {
    if (!log.WriteText(kLogTypeSystem, "P%d L%d", id, i)) return 5;
    log.FlushHeader();
  }
  log.Close();
  return 0;
}
