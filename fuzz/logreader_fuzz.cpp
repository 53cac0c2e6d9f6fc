// The log reader on arbitrary files: every open result and every record it
// hands out must be one it defines, every failure comes with a reason,
// records lie inside the file and the header's data end, and reading ends.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/Settings.h"
#include "support/LogReader.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string ScratchPath() {
  static int s_marker;
  return (std::filesystem::temp_directory_path() /
          ("zri-logreader-fuzz-" + std::to_string(reinterpret_cast<uintptr_t>(&s_marker)) + ".zrl"))
      .string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = ScratchPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  const bool written = std::fwrite(data, 1, size, file) == size;
  std::fclose(file);
  if (!written) return 0;

  CLogReader reader;
  const LogOpenResult opened = reader.Open(path.c_str(), kDefaultLogKey);
  Check(LogOpenResultText(opened) != nullptr);
  Check((opened == LogOpenResult::kOk) == (reader.Fault()[0] == '\0'));
  if (opened != LogOpenResult::kOk) return 0;
  Check(size >= static_cast<size_t>(kLogHeaderSize));
  uint32_t last = 0;
  for (size_t n = 0;; ++n) {
    Check(n <= size);  // every record takes at least one byte of the file
    LogRecordView record{};
    const LogNextResult next = reader.Next(record);
    Check(LogNextResultText(next) != nullptr);
    Check((next == LogNextResult::kRecord || next == LogNextResult::kEnd) == (reader.Fault()[0] == '\0'));
    if (next != LogNextResult::kRecord) break;
    Check(record.nOffset >= static_cast<uint32_t>(kLogHeaderSize) && record.nOffset < size);
    Check(n == 0 || record.nOffset > last);
    last = record.nOffset;
    Check(record.nLength >= 0 && record.nLength <= kLogMaxData);
    Check(record.nOffset + static_cast<uint64_t>(record.nLength) <= size);
    Check(record.pData != nullptr || record.nLength == 0);
    Check(record.szTimestamp[kLogTimestampSize - 1] == '\0');
    Check(reader.Position() <= reader.Header().nDataEnd);
  }
  return 0;
}
