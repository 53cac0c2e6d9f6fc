// zri-log: prints the records of the library's log files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Gbk.h"
#include "base/Settings.h"
#include "port/Clock.h"
#include "support/LogFormat.h"
#include "support/LogReader.h"

namespace {

constexpr const char* kUsage =
    "Usage: zri-log [OPTIONS] FILE...\n"
    "Prints the header summary and every record of each log file, one record\n"
    "per line: timestamp, [type title], text (converted from GBK to UTF-8).\n"
    "\n"
    "Options:\n"
    "  --key KEY            the LogKey the files were written with (1 to 9\n"
    "                       characters); default: the LogKey setting (environment\n"
    "                       variable LogKey, the ZRINTER_INI file, else built-in)\n"
    "  --raw                print titles and texts as their GBK bytes, unconverted\n"
    "  --json               print one JSON object per record (no header summary)\n"
    "  --follow             after the last record, keep printing records as they\n"
    "                       are appended (one FILE only); stop with Ctrl-C\n"
    "  --follow-timeout MS  stop following after MS milliseconds\n"
    "  --help               show this text\n"
    "\n"
    "A damaged file is read up to its first record that does not fit; what is\n"
    "wrong, and at which offset, goes to standard error.\n"
    "\n"
    "Exit status:\n"
    "  0  every file was read to its end\n"
    "  1  a file could not be read to its end: missing, shorter than a header,\n"
    "     written with another key, damaged header, not a log file, a damaged\n"
    "     record, or a data end beyond the end of the file; the records before\n"
    "     the fault were printed and the other files still read\n"
    "  2  usage error\n";

constexpr uint32_t kFollowPollMs = 100;

struct Options {
  std::string key;
  bool bRaw = false;
  bool bJson = false;
  bool bFollow = false;
  long nFollowTimeoutMs = -1;
  std::vector<std::string> files;
};

// A whole number from 0 to 2147483647 (milliseconds: about 24 days).
bool ParseNumber(const char* text, long& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < 0 || value > 2147483647L) return false;
  out = value;
  return true;
}

// 0 ok, 1 help shown, 2 usage error.
int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 1;
    }
    if (arg == "--raw") {
      options.bRaw = true;
    } else if (arg == "--json") {
      options.bJson = true;
    } else if (arg == "--follow") {
      options.bFollow = true;
    } else if (arg == "--key" || arg == "--follow-timeout") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zri-log: %s needs a value\n", argv[i]);
        return 2;
      }
      const char* value = argv[++i];
      if (arg == "--key") {
        options.key = value;
        if (options.key.empty() || options.key.size() > 9) {
          std::fprintf(stderr, "zri-log: --key takes 1 to 9 characters\n");
          return 2;
        }
      } else if (!ParseNumber(value, options.nFollowTimeoutMs)) {
        std::fprintf(stderr, "zri-log: --follow-timeout takes a number of milliseconds up to 2147483647\n");
        return 2;
      }
    } else if (arg == "--") {
      for (++i; i < argc; ++i) options.files.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "zri-log: unknown option %s (see --help)\n", argv[i]);
      return 2;
    } else {
      options.files.emplace_back(arg);
    }
  }
  if (options.files.empty()) {
    std::fputs("zri-log: no FILE given (see --help)\n", stderr);
    return 2;
  }
  if (options.bRaw && options.bJson) {
    std::fputs("zri-log: --raw and --json cannot be combined\n", stderr);
    return 2;
  }
  if (options.bFollow && options.files.size() != 1) {
    std::fputs("zri-log: --follow takes exactly one FILE\n", stderr);
    return 2;
  }
  if (options.nFollowTimeoutMs >= 0 && !options.bFollow) {
    std::fputs("zri-log: --follow-timeout needs --follow\n", stderr);
    return 2;
  }
  return 0;
}

// Text for a terminal line: GBK converted (or kept, with --raw); line breaks
// and other control bytes shown as escapes so that a record stays one line.
std::string DisplayText(std::string_view gbk, bool raw) {
  const std::string text = raw ? std::string(gbk) : zri_client::GbkToUtf8(gbk);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      char escape[5];
      std::snprintf(escape, sizeof(escape), "\\x%02X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          char escape[7];
          std::snprintf(escape, sizeof(escape), "\\u%04X", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string TitleOf(const LogFileHeader& header, int16_t type) {
  char title[kLogTitleSize + 1];
  if (!FindLogTypeTitle(header, type, title)) return "type " + std::to_string(type);
  return title;
}

void PrintHeader(const char* path, const LogFileHeader& header, bool raw) {
  std::printf("File %s\n", path);
  std::printf("Version %u, %u records (%u package records), data %u to %u of %u bytes\n",
              static_cast<unsigned>(header.nVersion), header.nRecordCount, header.nPackageCount, header.nDataStart,
              header.nDataEnd, header.nFileSize);
  std::printf("Types:");
  const int used = header.nTypeCount < 0 ? 0 : (header.nTypeCount > kLogTypeSlots ? kLogTypeSlots : header.nTypeCount);
  for (int i = 0; i < used; ++i) {
    const int16_t id = header.aTypes[i].nId;
    std::printf(" %d=%s", id, DisplayText(TitleOf(header, id), raw).c_str());
  }
  std::printf("\n");
}

void PrintRecord(const char* path, const LogFileHeader& header, const LogRecordView& record, const Options& options) {
  const std::string_view data(record.pData, static_cast<size_t>(record.nLength));
  const std::string title = TitleOf(header, record.nType);
  if (options.bJson) {
    std::printf("{\"file\":%s,\"offset\":%u,\"type\":%d,\"title\":%s,\"time\":%s,\"text\":%s}\n",
                JsonString(path).c_str(), record.nOffset, record.nType,
                JsonString(zri_client::GbkToUtf8(title)).c_str(), JsonString(record.szTimestamp).c_str(),
                JsonString(zri_client::GbkToUtf8(data)).c_str());
  } else {
    std::printf("%s [%s] %s\n", record.szTimestamp, DisplayText(title, options.bRaw).c_str(),
                DisplayText(data, options.bRaw).c_str());
  }
}

// Prints records up to the header's data end, counting them in printed.
// True at a clean end; at a record that does not fit, says what is wrong.
bool PrintRecords(const char* path, CLogReader& reader, const Options& options, unsigned& printed) {
  LogRecordView record{};
  for (;;) {
    const LogNextResult result = reader.Next(record);
    if (result == LogNextResult::kEnd) return true;
    if (result != LogNextResult::kRecord) {
      std::fflush(stdout);
      std::fprintf(stderr, "zri-log: %s: %s (%u record%s before it printed)\n", path, reader.Fault(), printed,
                   printed == 1 ? "" : "s");
      return false;
    }
    PrintRecord(path, reader.Header(), record, options);
    ++printed;
  }
}

// Re-reads the header every poll interval and prints what was appended.
bool Follow(const char* path, CLogReader& reader, const Options& options, unsigned& printed) {
  const uint32_t start = port::GetTickCount();
  int failedReads = 0;
  for (;;) {
    std::fflush(stdout);
    if (options.nFollowTimeoutMs >= 0 &&
        port::GetTickCount() - start >= static_cast<uint32_t>(options.nFollowTimeoutMs)) {
      return true;
    }
    port::SleepMs(kFollowPollMs);
    const LogOpenResult refreshed = reader.Refresh();
    if (refreshed != LogOpenResult::kOk) {
      // A header caught while the library rewrites it reads wrong once; a
      // header that stays unreadable is an error.
      if (++failedReads >= 10) {
        std::fprintf(stderr, "zri-log: %s: %s\n", path, reader.Fault());
        return false;
      }
      continue;
    }
    failedReads = 0;
    if (reader.Header().nDataEnd < reader.Position()) {
      std::fprintf(stderr, "zri-log: %s: the file was replaced or cut while following\n", path);
      return false;
    }
    if (!PrintRecords(path, reader, options, printed)) return false;
  }
}

bool DumpFile(const char* path, const char* key, const Options& options) {
  CLogReader reader;
  const LogOpenResult opened = reader.Open(path, key);
  if (opened != LogOpenResult::kOk) {
    std::fprintf(stderr, "zri-log: %s: %s\n", path, reader.Fault());
    return false;
  }
  if (!options.bJson) PrintHeader(path, reader.Header(), options.bRaw);
  unsigned printed = 0;
  if (!PrintRecords(path, reader, options, printed)) return false;
  if (options.bFollow) return Follow(path, reader, options, printed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed == 1) return 0;
  if (parsed != 0) return 2;
  LoadClientSettings();
  const std::string key = options.key.empty() ? std::string(g_settings.szLogKey) : options.key;
  bool allRead = true;
  for (const std::string& file : options.files) {
    if (!DumpFile(file.c_str(), key.c_str(), options)) allRead = false;
  }
  std::fflush(stdout);
  return allRead ? 0 : 1;
}
