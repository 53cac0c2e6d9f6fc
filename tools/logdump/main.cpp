// zri-log: prints the records of the library's log files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "CommandLine.h"
#include "Gbk.h"
#include "base/PacketLog.h"
#include "base/Settings.h"
#include "port/Clock.h"
#include "support/LogFormat.h"
#include "support/LogReader.h"

namespace {

// Command line values gather in one Options object, and each FILE then passes through its own
// CLogReader: open with the key, header summary unless JSON is asked for, then record after record
// up to the data end. With --follow the same reader goes on to a polling loop, so its position
// carries over and earlier records are not printed twice. Each record is classified first, because
// its kind decides both whether it is printed and in which form. Records go to standard output and
// faults to standard error; a fault comes back as false, which turns the exit code to 1 but does
// not stop the remaining files.
constexpr uint32_t kFollowPollMs = 100;

struct Options {
  // Empty means that no key was given; main then takes the one from the settings.
  std::string key;
  bool bRaw = false;
  bool bJson = false;
  bool bFollow = false;
  // Milliseconds, where -1 means follow without a limit. 0 is a valid value, so tests for "was it
  // given" compare with >= 0.
  long nFollowTimeoutMs = -1;
  std::vector<std::string> kinds;  // empty: every kind
  std::vector<std::string> files;
};

// The kinds of record --kind takes: the library's trace lines, the packets
// of the LogPackets setting, and package records of another layout.
const char* const kRecordKinds[] = {"trace", "login", "request", "answer", "push", "package"};

// The comparison is exact, so case and spaces count: "Trace" and " trace" are both refused.
bool IsRecordKind(const std::string& name) {
  for (const char* kind : kRecordKinds) {
    if (name == kind) return true;
  }
  return false;
}

// "trace,answer" into kinds; false with an error for an unknown kind.
bool ParseKinds(const std::string& list, std::vector<std::string>& kinds, std::string& error) {
  // Clearing first makes a repeated --kind replace the earlier list instead of adding to it.
  kinds.clear();
  size_t from = 0;
  for (;;) {
    const size_t comma = list.find(',', from);
    // For "trace,answer" the first comma is at 5, giving "trace", and from becomes 6; the next
    // search finds none, so the rest, "answer", is the last kind. An empty piece, as in "trace,"
    // or an empty list, is no known kind and ends in the error.
    const std::string kind = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!IsRecordKind(kind)) {
      error = "takes kinds among trace, login, request, answer, push and package, not \"" + kind + "\"";
      return false;
    }
    kinds.push_back(kind);
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

// The options of zri-log, writing into options.
std::vector<zri_cli::Option> Definitions(Options& options) {
  // The setters keep references into options, so the object must outlive the returned list and
  // must not move while the list is in use.
  return {
      {"key", 'k', "KEY",
       "the LogKey the files were written with (1 to 9 characters);\n"
       "default: the LogKey setting (environment variable LogKey, the\n"
       "ZRINTER_INI file, else built-in)",
       [&options](const std::string& v, std::string& error) {
         // An empty key is refused here because main reads an empty options.key as "not given" and
         // would silently use the setting instead.
         if (v.empty() || v.size() > 9) {
           error = "takes 1 to 9 characters";
           return false;
         }
         options.key = v;
         return true;
       }},
      {"raw", 'r', nullptr, "print titles and texts as their GBK bytes, unconverted", zri_cli::FlagInto(options.bRaw)},
      {"json", 'j', nullptr,
       "print one JSON object per record (no header summary), times in\nISO 8601 with the UTC offset",
       zri_cli::FlagInto(options.bJson)},
      {"follow", 'f', nullptr,
       "after the last record, keep printing records as they are\nappended (one FILE only); stop with Ctrl-C",
       zri_cli::FlagInto(options.bFollow)},
      {"follow-timeout", 't', "MS", "stop following after MS milliseconds",
       zri_cli::WholeNumberInto(options.nFollowTimeoutMs, 0, 2147483647L)},
      {"kind", 'K', "KINDS",
       "print only records of these kinds, separated by commas: trace\n"
       "(trace lines), login, request, answer, push (the packets the\n"
       "LogPackets setting logs), package (other package records)",
       [&options](const std::string& v, std::string& error) { return ParseKinds(v, options.kinds, error); }},
      zri_cli::HelpOption(),
      zri_cli::VersionOption(),
  };
}

// Shown in the help only. The values must be kept in step by hand with what main returns.
const std::vector<std::pair<int, const char*>> kExitCodes = {
    {0, "every file was read to its end"},
    {1, "a file could not be read to its end: missing, shorter than a header, written with another key, damaged "
        "header, not a log file, a damaged record, or a data end beyond the end of the file; the records before "
        "the fault were printed and the other files still read"},
    {2, "a bad command line"},
};

// Builds the option list from the same Definitions that parsing uses, so help and parser cannot
// drift apart. The Options object is there only to give the setters something to refer to; nothing
// is written into it.
std::string HelpText() {
  Options unused;
  return "Usage: zri-log [OPTIONS] FILE...\n"
         "\n"
         "Prints the header summary and every record of each log file of the\n"
         "interface library, one record per line: timestamp, [type title], text\n"
         "(converted from GBK to UTF-8); a packet the LogPackets setting logged\n"
         "shows its time to the microsecond, [title], kind, connection: text.\n"
         "A damaged file is read up to its first\n"
         "record that does not fit; what is wrong, and at which offset, goes to\n"
         "standard error.\n"
         "\n" +
         zri_cli::FormatOptions(Definitions(unused)) + "\n" + zri_cli::FormatCodes("Exit codes:", kExitCodes);
}

// 0 run, 1 help or version shown, 2 usage error.
int ParseOptions(int argc, char** argv, Options& options) {
  std::string error;
  const auto onFile = [&options](const std::string& file, std::string&) {
    options.files.push_back(file);
    return true;
  };
  // Both kError and a failed check under kRun leave the switch with error filled in and share the
  // usage message below; the other cases return directly.
  switch (zri_cli::Parse(argc, argv, Definitions(options), onFile, error)) {
    case zri_cli::Parsed::kHelp:
      std::fputs(HelpText().c_str(), stdout);
      return 1;
    case zri_cli::Parsed::kVersion:
      std::fputs(zri_cli::VersionLine("zri-log").c_str(), stdout);
      return 1;
    case zri_cli::Parsed::kError:
      break;
    case zri_cli::Parsed::kRun:
      // These checks involve several options at once, so they wait until the whole command line is
      // read; that way the order of the options does not matter. Only the first failing check is
      // reported.
      if (options.files.empty()) error = "no FILE given";
      else if (options.bRaw && options.bJson) error = "--raw and --json cannot be combined";
      else if (options.bFollow && options.files.size() != 1) error = "--follow takes exactly one FILE";
      else if (options.nFollowTimeoutMs >= 0 && !options.bFollow) error = "--follow-timeout needs --follow";
      else return 0;
  }
  std::fputs(zri_cli::UsageError("zri-log", error).c_str(), stderr);
  return 2;
}

// A record's timestamp "YYYYMMDD hh:mm:ss", local time of the machine that
// wrote it, in ISO 8601 with this machine's UTC offset at that time
// ("2024-03-05T09:30:01+08:00"); as it is when it does not read.
std::string IsoTime(const char* timestamp) {
  // The extra %c catches trailing text: exactly 6 conversions means that the six numbers were read
  // and nothing followed. With a seventh the string has another form and is returned unchanged.
  port::CalendarTime t{};
  char rest = 0;
  if (std::sscanf(timestamp, "%4d%2d%2d %2d:%2d:%2d%c", &t.nYear, &t.nMonth, &t.nDay, &t.nHour, &t.nMinute,
                  &t.nSecond, &rest) != 6) {
    return timestamp;
  }
  int offset = 0;
  if (!port::UtcOffsetMinutesAt(t, &offset)) return timestamp;
  // Sign and size are printed apart, since / and % on a negative offset would put a minus into
  // both parts. An offset of -210 gives 210, then 210 / 60 = 3 and 210 % 60 = 30, printed as
  // "-03:30".
  const int magnitude = offset < 0 ? -offset : offset;
  char text[40];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.nYear, t.nMonth, t.nDay, t.nHour,
                t.nMinute, t.nSecond, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

// Text for a terminal line: GBK converted (or kept, with --raw); line breaks
// and other control bytes shown as escapes so that a record stays one line.
std::string DisplayText(std::string_view gbk, bool raw) {
  const std::string text = raw ? std::string(gbk) : zri_client::GbkToUtf8(gbk);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as below 0x20 and be
    // escaped, breaking every Chinese character.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      // Tabs stay as they are. A zero byte becomes \x00, so callers can print the result through
      // c_str() without losing what follows it. Bytes of a GBK or UTF-8 multi-byte character are
      // never in the escaped range, so no character is split in either mode.
      out += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      // Four characters such as \x1B and the terminating zero.
      char escape[5];
      std::snprintf(escape, sizeof(escape), "\\x%02X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// Returns the text with its surrounding quotes, ready to be placed in an object. Bytes from 0x20
// up, apart from the quote and the backslash, pass through unchanged, so the input has to be UTF-8
// already; callers convert GBK first.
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
  // The count comes from the file, so it is held to 0..kLogTypeSlots before it is used as a bound
  // on aTypes.
  const int used = header.nTypeCount < 0 ? 0 : (header.nTypeCount > kLogTypeSlots ? kLogTypeSlots : header.nTypeCount);
  for (int i = 0; i < used; ++i) {
    const int16_t id = header.aTypes[i].nId;
    std::printf(" %d=%s", id, DisplayText(TitleOf(header, id), raw).c_str());
  }
  std::printf("\n");
}

// A "YYYYMMDD hh:mm:ss.uuuuuu" time in ISO 8601 with its fraction and the
// UTC offset ("2024-03-05T09:30:01.123456+08:00").
std::string IsoTimeWithFraction(const char* time) {
  const std::string whole(time, 17);
  const std::string iso = IsoTime(whole.c_str());
  // IsoTime hands back its input when it cannot convert, so equality means failure. 24 is the full
  // length: 17 characters to the second plus 7 for ".uuuuuu".
  if (iso == whole || std::strlen(time) != 24) return time;
  // The first 19 characters of iso reach to the seconds, "2024-03-05T09:30:01"; the fraction goes
  // in there, ahead of the offset.
  return iso.substr(0, 19) + std::string(time + 17, 7) + iso.substr(19);
}

// What a record is: a trace line, one of the packets LogPackets logs (its
// field read into packet), or a package record of another layout.
std::string RecordKind(const LogRecordView& record, PacketFieldView* packet, bool* isPacket) {
  *isPacket = false;
  // Types 12 and 13 count as package records too, but only kLogTypePackage is tried as a logged
  // packet, so those two always come out as "package".
  const bool packageType = record.nType == kLogTypePackage || record.nType == 12 || record.nType == 13;
  if (!packageType) return "trace";
  // packet holds meaningful values only when isPacket is set to true. The returned name is
  // compared as text with the --kind list, so it must be spelled as in kRecordKinds to be
  // selectable.
  if (record.nType == kLogTypePackage && ParsePacketField(record.pData, record.nLength, packet)) {
    *isPacket = true;
    return PacketKindName(packet->kind);
  }
  return "package";
}

bool KindWanted(const Options& options, const std::string& kind) {
  if (options.kinds.empty()) return true;
  for (const std::string& wanted : options.kinds) {
    if (wanted == kind) return true;
  }
  return false;
}

void PrintRecord(const char* path, const LogFileHeader& header, const LogRecordView& record, const Options& options) {
  PacketFieldView packet{};
  bool isPacket = false;
  const std::string kind = RecordKind(record, &packet, &isPacket);
  if (!KindWanted(options, kind)) return;
  std::string_view data(record.pData, static_cast<size_t>(record.nLength));
  // The packet field at the front has been read into packet, so only the text after it is shown.
  // This must stay behind the isPacket test, because other records have no such field to cut off.
  if (isPacket) data.remove_prefix(kPacketFieldSize);
  const std::string title = TitleOf(header, record.nType);
  if (options.bJson) {
    const std::string time = isPacket ? IsoTimeWithFraction(packet.szTime) : IsoTime(record.szTimestamp);
    std::string connection;
    // The member is left out for other records, not written as null or 0, so a reader of the JSON
    // has to treat it as optional.
    if (isPacket) connection = ",\"connection\":" + std::to_string(packet.nIndex);
    std::printf("{\"file\":%s,\"offset\":%u,\"type\":%d,\"title\":%s,\"kind\":%s%s,\"time\":%s,\"text\":%s}\n",
                JsonString(path).c_str(), record.nOffset, record.nType,
                JsonString(zri_client::GbkToUtf8(title)).c_str(), JsonString(kind).c_str(), connection.c_str(),
                JsonString(time).c_str(), JsonString(zri_client::GbkToUtf8(data)).c_str());
  } else if (isPacket) {
    std::printf("%s [%s] %s %d: %s\n", packet.szTime, DisplayText(title, options.bRaw).c_str(), kind.c_str(),
                packet.nIndex, DisplayText(data, options.bRaw).c_str());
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
      // Standard output is buffered; flushing it first puts the error after the records that
      // precede it when both streams go to the same place.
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
    // Flushing each round makes new records appear promptly even when the output goes to a pipe or
    // a file.
    std::fflush(stdout);
    // Unsigned subtraction gives the right elapsed time even when the tick counter wraps past
    // zero: from 0xFFFFFFF0 to 0x10 is 32 ms. With a timeout of 0 the loop ends before its first
    // sleep.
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
    // A log that only grows can never end before the place already read, so continuing from the
    // old position would make no sense here.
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
  // A fault in the first pass skips following, since the reader has no good record boundary to
  // resume from.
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
  // Has to run before szLogKey is read. It comes after option parsing, so help, version and usage
  // errors do not depend on the settings.
  LoadClientSettings();
  const std::string key = options.key.empty() ? std::string(g_settings.szLogKey) : options.key;
  bool allRead = true;
  for (const std::string& file : options.files) {
    // The loop goes on after a failure, so one unreadable file does not hide the others.
    if (!DumpFile(file.c_str(), key.c_str(), options)) allRead = false;
  }
  std::fflush(stdout);
  return allRead ? 0 : 1;
}
