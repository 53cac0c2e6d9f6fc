// Push flood: the gateway emulator, in this process, pushes 100,000 packets
// a second (StartPushRate) for 10 seconds to a libZRInterB2C host that
// fetches none, as a burst of market data reaches a host that has stopped
// fetching. Each second the program prints the packets pushed, the drops
// the host is told of (ZRI_GetDroppedPushCount) and what the log file
// gained: its size on disk (it grows in blocks of 10,240 bytes), its record
// bytes and its records; at the end the rate reached, the totals and the
// growth per second.
//
//   bench_push_flood [--seconds N] [--rate N]   (at most 60 s and 1,000,000 a second)
//
// The log file is today's in LogDir, else in the current directory, as for
// any host; it may have records of earlier runs, which are not counted.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "GatewayEmulator.h"
#include "B2cHost.h"
#include "ZRInterB2C.h"
#include "ZRInterM.h"
#include "base/Settings.h"
#include "port/Clock.h"
#include "support/LogFormat.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxSeconds = 60;
constexpr long kMaxRate = 1000000;

// The log file as it stands on disk.
struct LogSize {
  uintmax_t nFileBytes = 0;
  int64_t nRecordBytes = 0;  // from the start of the records to their end
  int64_t nRecords = 0;
};

std::string TodaysLogFile() {
  const port::CalendarTime today = port::GetLocalCalendarTime();
  char name[32];
  std::snprintf(name, sizeof(name), "ZRInterB2C%04d%02d%02d.zrl", today.nYear, today.nMonth, today.nDay);
  const std::filesystem::path dir = g_settings.szLogDir[0] != '\0' ? g_settings.szLogDir : ".";
  return (dir / name).string();
}

// Reads the size and the header the library keeps up to date after every
// record; zeros for what cannot be read.
LogSize ReadLogSize(const std::string& path) {
  LogSize size;
  std::error_code error;
  size.nFileBytes = std::filesystem::file_size(path, error);
  if (error) size.nFileBytes = 0;
  std::ifstream in(path, std::ios::binary);
  uint8_t stored[kLogHeaderSize];
  if (in.read(reinterpret_cast<char*>(stored), sizeof(stored))) {
    LogFileHeader header{};
    if (DecodeLogHeader(stored, g_settings.szLogKey, header) && CheckLogHeader(header) == LogHeaderCheck::kOk) {
      size.nRecordBytes = static_cast<int64_t>(header.nDataEnd) - header.nDataStart;
      size.nRecords = header.nRecordCount;
    }
  }
  return size;
}

long Argument(int argc, char** argv, const std::string& name, long fallback, long most) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::clamp(std::atol(argv[i + 1]), 1L, most);
  }
  return fallback;
}

void PrintGrowth(const char* what, const LogSize& before, const LogSize& after, double seconds) {
  const auto file = static_cast<double>(after.nFileBytes) - static_cast<double>(before.nFileBytes);
  const auto records = static_cast<double>(after.nRecordBytes - before.nRecordBytes);
  std::printf("%s: file +%.0f bytes (%.0f bytes/s), records +%.0f bytes (%.0f bytes/s), +%" PRId64
              " records\n",
              what, file, file / seconds, records, records / seconds, after.nRecords - before.nRecords);
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = Argument(argc, argv, "--seconds", 10, kMaxSeconds);
  const long rate = Argument(argc, argv, "--rate", 100000, kMaxRate);

  GatewayOptions options;
  options.company = bench::kCompany;
  options.nRecordLimit = 16;
  CGatewayEmulator gateway(options);
  std::string error;
  if (!gateway.Start(&error)) {
    std::fprintf(stderr, "bench_push_flood: the gateway emulator did not start: %s\n", error.c_str());
    return 1;
  }
  if (ZRI_InitSystem_B2C() != 0 || ZRI_Start_B2C() != 0) {
    std::fprintf(stderr, "bench_push_flood: the library did not start (is its log file writable?)\n");
    return 1;
  }
  if (!bench::OpenB2c(gateway.Port())) return 1;
  const std::string logFile = TodaysLogFile();
  const LogSize before = ReadLogSize(logFile);
  std::printf("push flood: %ld packets a second for %ld s to a host that fetches none; log file %s\n", rate,
              seconds, logFile.c_str());

  const Clock::time_point start = Clock::now();
  gateway.StartPushRate(static_cast<int>(rate), static_cast<int>(rate * seconds));
  LogSize last = before;
  for (long second = 1; second <= seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    const LogSize now = ReadLogSize(logFile);
    std::printf("second %2ld  pushed %9" PRIu64 "  dropped %9" PRId64 "  log file %9ju bytes (+%ju)  records +%" PRId64
                " bytes, +%" PRId64 "\n",
                second, gateway.PushedCount(), ZRI_GetDroppedPushCount(), now.nFileBytes,
                now.nFileBytes - last.nFileBytes, now.nRecordBytes - last.nRecordBytes, now.nRecords - last.nRecords);
    last = now;
  }
  gateway.StopPushRate();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const LogSize flooded = ReadLogSize(logFile);
  ZRI_Close_B2C();
  const int64_t dropped = ZRI_GetDroppedPushCount();
  ZRI_Stop_B2C();
  ZRI_CleanUp_B2C();
  const LogSize closed = ReadLogSize(logFile);
  gateway.Stop();

  std::printf("pushed %" PRIu64 " packets in %.1f s (%.0f a second); %" PRId64 " dropped (ZRI_GetDroppedPushCount)\n",
              gateway.PushedCount(), elapsed, static_cast<double>(gateway.PushedCount()) / elapsed, dropped);
  PrintGrowth("during the flood", before, flooded, elapsed);
  PrintGrowth("to the clean-up", before, closed, elapsed);
  return 0;
}
