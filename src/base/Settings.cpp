/*
 * Fills one settings record from built-in defaults, then a key=value file, then environment
 * variables, so a later source overwrites an earlier one. ParseSettingsText cuts the file into
 * pairs and hands them to a callback. That callback and the environment pass both go through
 * ApplySetting, which checks a value before storing it. Origins and warnings gather in a
 * SettingsReport beside the values, to be handed out once through AnnounceSettingsWarnings.
 * LoadClientSettings does this for the two process-wide globals and must run before their values
 * mean anything.
 */
#include "base/Settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Text.h"
#include "port/FileSystem.h"
#include "port/Sync.h"
#include "port/System.h"

// Zero until LoadClientSettings runs: until then the log key is empty and the push wait is 0, not
// the defaults of DefaultClientSettings.
ClientSettings g_settings{};
SettingsReport g_settingsReport{};

// Nine characters and the terminator fill the array exactly, the same limit ApplyLogKey sets for a
// configured key.
const char kDefaultLogKey[10] = "kzmbwtrqh";

// The row order is a contract: a row's position is its SettingIndex value and its slot in
// SettingsReport::origins. Ranges and defaults here are only text for display; the checks are in
// ApplySetting and the defaults in DefaultClientSettings, so a change must be made in both places.
const SettingDef kSettingDefs[kSettingCount] = {
    {"DLL_ID1", "a decimal number", "0", "client identity number, sent in the key handshake", false},
    {"DLL_ID2", "a decimal number", "0", "second client identity number, sent after DLL_ID1", false},
    {"OrderType", "text of 0 to 19 characters", "empty", "written into field 5 of every request", false},
    {"LogKey", "1 to 9 characters", "the built-in key", "scrambles the log file; zri-log --key must be given the same",
     true},
    {"LogDir", "a directory, 0 to 259 characters", "the current directory", "directory of the log file", true},
    {"SpinWaitUs", "0 to 100000", "0", "microseconds a waiting thread spins before it sleeps (0: never)", false},
    {"PushWaitUs", "0 to 1000000", "10000",
     "microseconds a full push queue waits for a fetching host (0: drops at once)",
     false},
    {"LogPackets", "0 or 1", "0",
     "1: every request, answer and pushed packet goes into the log file as a package record (passwords as ***)",
     true},
};

namespace {

// Must follow the rows of kSettingDefs one for one. A new setting also needs kSettingCount raised
// and a case in both ApplySetting and FormatSettingValue.
enum SettingIndex { kDllId1, kDllId2, kOrderType, kLogKey, kLogDir, kSpinWaitUs, kPushWaitUs, kLogPackets };

constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxFile = 64 * 1024;
constexpr const char* kBesideLibraryName = "ZRInterB2C.ini";
constexpr int kShownValueLength = 60;  // longer values are cut in warnings

// Counting '\r' as blank lets files with CRLF line ends work, since the parser splits at '\n'
// only.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Changes A to Z only, whatever the locale, and passes bytes above 0x7F through; tolower is
// undefined for negative char values.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
  }
  // The loop ends when either text ends, so this is true only if both did: "LogKey" does not match
  // "LogKeys".
  return *a == *b;
}

// The zero byte is not blank, so the first scan stops at the end of an all-blank text; start then
// equals end and the result is empty.
void TrimInPlace(char* text) {
  size_t start = 0;
  while (IsBlank(text[start])) ++start;
  size_t end = std::strlen(text);
  while (end > start && IsBlank(text[end - 1])) --end;
  // Source and target overlap when leading blanks are dropped, which memmove allows and memcpy
  // does not.
  std::memmove(text, text + start, end - start);
  text[end - start] = '\0';
}

// A whole decimal number from low to high: an optional '-' and digits only.
bool ParseWholeNumber(const char* text, long long low, long long high, long long* out) {
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (*p == '\0') return false;
  long long value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value is at most 10000000000 before the next step and
    // 100000000009 after it: a long digit string cannot overflow.
    if (value > 10000000000LL) return false;  // far beyond every range here
  }
  if (negative) value = -value;
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// Callers may pass a null why when they want no reason. Formats with fewer than three %s are fine,
// because snprintf ignores surplus arguments.
void Say(char* why, size_t capacity, const char* format, const char* a, const char* b = "", const char* c = "") {
  if (why != nullptr && capacity > 0) std::snprintf(why, capacity, format, a, b, c);
}

// A text for a warning: quoted, cut, and without control bytes.
void ShownValue(const char* value, char* out, size_t capacity) {
  size_t n = 0;
  // The 4 keeps room for three dots and the terminator. With the callers' 68-byte buffers, a
  // 70-character value becomes 60 characters, three dots and a zero, 64 bytes in all. The capacity
  // must be at least 1.
  for (const char* p = value; *p != '\0' && n + 4 < capacity && p - value < kShownValueLength; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    out[n++] = byte < 0x20 || byte == 0x7F ? '?' : *p;
  }
  if (std::strlen(value) > static_cast<size_t>(kShownValueLength) && n + 4 < capacity) {
    out[n++] = '.';
    out[n++] = '.';
    out[n++] = '.';
  }
  out[n] = '\0';
}

// Writes *out only on success. For SpinWaitUs and "5x" the reason reads: SpinWaitUs "5x" is not a
// whole number from 0 to 100000: left out.
SettingApplied ApplyNumber(const char* key, const char* value, long long low, long long high, long long* out,
                           char* why, size_t whyCapacity) {
  if (ParseWholeNumber(value, low, high, out)) return SettingApplied::kApplied;
  char shown[kShownValueLength + 8];
  ShownValue(value, shown, sizeof(shown));
  char range[64];
  std::snprintf(range, sizeof(range), "%lld to %lld", low, high);
  Say(why, whyCapacity, "%s \"%s\" is not a whole number from %s: left out", key, shown, range);
  return SettingApplied::kIgnored;
}

// The number serves only as a check for the 32-bit signed range; the text is stored as written, so
// "007" stays "007".
SettingApplied ApplyIdentity(char* field, size_t width, const char* key, const char* value, char* why,
                             size_t whyCapacity) {
  long long number = 0;
  const SettingApplied r = ApplyNumber(key, value, INT32_MIN, INT32_MAX, &number, why, whyCapacity);
  if (r == SettingApplied::kApplied) CopyText(value, field, static_cast<int>(width));
  return r;
}

SettingApplied ApplyText(char* field, size_t width, const char* key, const char* value, bool cutAllowed, char* why,
                         size_t whyCapacity) {
  // Strictly less, to leave a byte for the terminator: the 20-byte OrderType field takes 19
  // characters as they are, and a 20th leads to the cut.
  if (std::strlen(value) < width) {
    CopyText(value, field, static_cast<int>(width));
    return SettingApplied::kApplied;
  }
  char shown[kShownValueLength + 8];
  ShownValue(value, shown, sizeof(shown));
  char limit[32];
  std::snprintf(limit, sizeof(limit), "%zu", width - 1);
  if (!cutAllowed) {
    Say(why, whyCapacity, "%s \"%s\" is longer than %s characters: left out", key, shown, limit);
    return SettingApplied::kIgnored;
  }
  CopyText(value, field, static_cast<int>(width));
  Say(why, whyCapacity, "%s \"%s\" is longer than %s characters: cut", key, shown, limit);
  return SettingApplied::kCut;
}

SettingApplied ApplyLogKey(ClientSettings& settings, const char* value, char* why, size_t whyCapacity) {
  const size_t length = std::strlen(value);
  if (length >= 1 && length <= 9) {
    CopyText(value, settings.szLogKey, sizeof(settings.szLogKey));
    return SettingApplied::kApplied;
  }
  // The key itself is not shown: it guards the log files.
  char count[32];
  // Only the length goes into the warning. An empty key is refused too, unlike an empty LogDir or
  // OrderType.
  std::snprintf(count, sizeof(count), "%zu", length);
  Say(why, whyCapacity, "LogKey of %s characters is ignored: it takes 1 to 9, the %s key stays", count,
      std::strcmp(settings.szLogKey, kDefaultLogKey) == 0 ? "built-in" : "earlier");
  return SettingApplied::kIgnored;
}

// The context OnFileLine gets through its void pointer. It owns nothing: the references and the
// file name must outlive the parse.
struct Loader {
  ClientSettings& settings;
  SettingsReport& report;
  const char* pszFile;
};

void AddWarning(SettingsReport& report, const char* text) {
  // The first 16 warnings are kept and later ones only counted, so the earliest problems stay
  // readable.
  if (report.nWarnings >= kMaxSettingWarnings) {
    ++report.nWarningsLost;
    return;
  }
  CopyText(text, report.aWarnings[report.nWarnings++], static_cast<int>(kSettingWarningSize));
}

void KnownKeys(char* out, size_t capacity) {
  out[0] = '\0';
  for (int i = 0; i < kSettingCount; ++i) {
    // strncat's limit leaves out the terminator it adds, hence the extra 1 taken from the free
    // space.
    std::strncat(out, i == 0 ? "" : ", ", capacity - std::strlen(out) - 1);
    std::strncat(out, kSettingDefs[i].pszKey, capacity - std::strlen(out) - 1);
  }
}

// Called once per reported line, in file order, so of two valid lines for one key the later wins.
// If the later is refused, the value and origin of the earlier stay.
void OnFileLine(const char* key, const char* value, int line, void* ctx) {
  Loader& loader = *static_cast<Loader*>(ctx);
  char why[kSettingWarningSize - 64];
  char shown[kShownValueLength + 8];
  char text[kSettingWarningSize];
  if (key == nullptr) {
    ShownValue(value, shown, sizeof(shown));
    std::snprintf(text, sizeof(text), "%s line %d: \"%s\" is not a key=value line: left out", loader.pszFile, line,
                  shown);
    AddWarning(loader.report, text);
    return;
  }
  int index = -1;
  const SettingApplied applied = ApplySetting(loader.settings, key, value, why, sizeof(why), &index);
  // A cut value does change the setting, so it gets an origin here and a warning below. An unknown
  // key has index -1 and gets no origin.
  if (index >= 0 && applied != SettingApplied::kIgnored) loader.report.origins[index] = {SettingSource::kFile, line};
  if (applied == SettingApplied::kApplied) return;
  std::snprintf(text, sizeof(text), "%s line %d: %s", loader.pszFile, line, why);
  AddWarning(loader.report, text);
}

// Reads the file at path into the loader; true when it was read. A missing
// file is told only when it was named.
bool ReadSettingsFile(const char* path, bool named, Loader& loader) {
  static char text[kMaxFile];  // load time only, on one thread
  size_t length = 0;
  char why[256] = {};
  const port::ReadResult read = port::ReadFileStart(path, text, sizeof(text), &length, why, sizeof(why));
  if (read != port::ReadResult::kRead) {
    if (named || read == port::ReadResult::kFailed) {
      char warning[kSettingWarningSize];
      std::snprintf(warning, sizeof(warning), "%s %s cannot be read (%s): its settings are left out",
                    named ? "the settings file named by ZRINTER_INI," : "the settings file", path, why);
      AddWarning(loader.report, warning);
    }
    return false;
  }
  // Set before parsing, because OnFileLine puts this name in front of its warnings.
  loader.pszFile = path;
  ParseSettingsText(text, length, OnFileLine, &loader);
  return true;
}

void ReadEnvironment(Loader& loader) {
  char why[kSettingWarningSize - 64];
  char text[kSettingWarningSize];
  for (int i = 0; i < kSettingCount; ++i) {
    const char* value = std::getenv(kSettingDefs[i].pszKey);
    // A variable that is set but empty still counts: it clears OrderType or LogDir, while for a
    // number it gives a warning and the file's value stays. Values are not trimmed here, so " 5"
    // is refused.
    if (value == nullptr) continue;
    const SettingApplied applied = ApplySetting(loader.settings, kSettingDefs[i].pszKey, value, why, sizeof(why));
    if (applied != SettingApplied::kIgnored) loader.report.origins[i] = {SettingSource::kEnvironment, 0};
    if (applied == SettingApplied::kApplied) continue;
    std::snprintf(text, sizeof(text), "environment variable %s: %s", kSettingDefs[i].pszKey, why);
    AddWarning(loader.report, text);
  }
}

}  // namespace

int FindSetting(const char* key) {
  if (key == nullptr) return -1;
  for (int i = 0; i < kSettingCount; ++i) {
    if (EqualIgnoringCase(key, kSettingDefs[i].pszKey)) return i;
  }
  return -1;
}

// The common gate for file and environment values. A refused value leaves the settings as they
// were, which lets a bad environment variable fall back to the file's value.
SettingApplied ApplySetting(ClientSettings& settings, const char* key, const char* value, char* why,
                            size_t whyCapacity, int* index) {
  if (why != nullptr && whyCapacity > 0) why[0] = '\0';
  const int found = FindSetting(key);
  if (index != nullptr) *index = found;
  if (found < 0 || value == nullptr) {
    char known[160];
    KnownKeys(known, sizeof(known));
    char shown[kShownValueLength + 8];
    ShownValue(key != nullptr ? key : "", shown, sizeof(shown));
    Say(why, whyCapacity, "unknown key \"%s\": left out (the keys are %s)", shown, known);
    return SettingApplied::kUnknownKey;
  }
  const char* name = kSettingDefs[found].pszKey;
  long long number = 0;
  SettingApplied r = SettingApplied::kApplied;
  switch (static_cast<SettingIndex>(found)) {
    case kDllId1:
      return ApplyIdentity(settings.szDllId1, sizeof(settings.szDllId1), name, value, why, whyCapacity);
    case kDllId2:
      return ApplyIdentity(settings.szDllId2, sizeof(settings.szDllId2), name, value, why, whyCapacity);
    case kOrderType:
      return ApplyText(settings.szOrderType, sizeof(settings.szOrderType), name, value, true, why, whyCapacity);
    case kLogKey:
      return ApplyLogKey(settings, value, why, whyCapacity);
    case kLogDir:
      // A cut directory would put the log somewhere else.
      return ApplyText(settings.szLogDir, sizeof(settings.szLogDir), name, value, false, why, whyCapacity);
    case kSpinWaitUs:
      // Parsed into a local first so that a refused value cannot touch the field; the range makes
      // the narrowing to int lossless.
      r = ApplyNumber(name, value, 0, 100000, &number, why, whyCapacity);
      if (r == SettingApplied::kApplied) settings.nSpinWaitUs = static_cast<int>(number);
      return r;
    case kPushWaitUs:
      r = ApplyNumber(name, value, 0, 1000000, &number, why, whyCapacity);
      if (r == SettingApplied::kApplied) settings.nPushWaitUs = static_cast<int>(number);
      return r;
    case kLogPackets:
      r = ApplyNumber(name, value, 0, 1, &number, why, whyCapacity);
      if (r == SettingApplied::kApplied) settings.nLogPackets = static_cast<int>(number);
      return r;
  }
  // Each of the eight indexes has a case that returns, so this is reached only if a new setting
  // gets no case.
  return SettingApplied::kUnknownKey;
}

// The text needs no terminating zero. The strings given to onPair lie in a buffer reused for the
// next line, so a callback must copy what it keeps.
void ParseSettingsText(const char* text, size_t length,
                       void (*onPair)(const char* key, const char* value, int line, void* ctx), void* ctx) {
  if (text == nullptr || onPair == nullptr) return;
  size_t pos = 0;
  int number = 0;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != '\n') ++end;
    char line[kMaxLine];
    // At most 1023 bytes of a line are used. The rest is dropped, not read as another line,
    // because pos moves on from the real line end.
    const size_t n = end - pos < kMaxLine - 1 ? end - pos : kMaxLine - 1;
    std::memcpy(line, text + pos, n);
    line[n] = '\0';
    // Steps over the newline. Without a final newline pos becomes length + 1 and the loop ends;
    // with one, no extra empty line is reported.
    pos = end + 1;
    // Counted before anything is skipped, so warnings give the line number an editor shows.
    ++number;
    // Checked before the string functions, which would stop at the zero and take the front part
    // for the whole line.
    if (std::memchr(line, '\0', n) != nullptr) {  // a line with a zero byte is no setting
      onPair(nullptr, "", number, ctx);
      continue;
    }
    TrimInPlace(line);
    // Tested after trimming, so indented comments are skipped too. A '#' further along belongs to
    // the value: "LogDir=logs # old" gives "logs # old".
    if (line[0] == '\0' || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    // The first '=' splits, so a value may hold more of them: "LogDir=a=b" gives the value "a=b".
    char* equals = std::strchr(line, '=');
    if (equals == nullptr || equals == line) {
      onPair(nullptr, line, number, ctx);
      continue;
    }
    *equals = '\0';
    char* value = equals + 1;
    // The key can still end in blanks that stood before the '=': " SpinWaitUs = 50 " gives
    // "SpinWaitUs" and "50".
    TrimInPlace(line);
    TrimInPlace(value);
    onPair(line, value, number, ctx);
  }
}

// The identity, order type and directory texts stay empty; FormatSettingValue shows an empty
// identity as 0 and an empty directory as a dot.
ClientSettings DefaultClientSettings() {
  ClientSettings settings{};
  CopyText(kDefaultLogKey, settings.szLogKey, sizeof(settings.szLogKey));
  settings.nSpinWaitUs = kDefaultSpinWaitUs;
  settings.nPushWaitUs = kDefaultPushWaitUs;
  return settings;
}

void ReadClientSettings(const char* libraryDir, ClientSettings& settings, SettingsReport& report) {
  settings = DefaultClientSettings();
  report = SettingsReport{};
  Loader loader{settings, report, ""};
  const char* named = std::getenv("ZRINTER_INI");
  bool read = false;
  if (named != nullptr && named[0] != '\0') {
    CopyText(named, report.szFile, sizeof(report.szFile));
    report.bFileNamed = true;
    read = ReadSettingsFile(named, true, loader);
  }
  // Also reached when the named file could not be read, so the file beside the library is then the
  // fallback, after a warning about the named one.
  if (!read && libraryDir != nullptr && libraryDir[0] != '\0') {
    char path[sizeof(report.szFile)];
    // snprintf returns the length it needed, so a path that would be cut is not opened. For 512
    // bytes, 511 characters are the longest accepted.
    if (std::snprintf(path, sizeof(path), "%s%s", libraryDir, kBesideLibraryName) < static_cast<int>(sizeof(path))) {
      // If the named file failed, its name stays in the report unless the fallback is really read;
      // only then do the lines below replace it.
      if (!report.bFileNamed) CopyText(path, report.szFile, sizeof(report.szFile));
      read = ReadSettingsFile(path, false, loader);
      if (read) {
        CopyText(path, report.szFile, sizeof(report.szFile));
        report.bFileNamed = false;
      }
    }
  }
  report.bFileRead = read;
  // Must come after the file, since a variable wins by overwriting both value and origin.
  ReadEnvironment(loader);
}

void LoadClientSettings() {
  char dir[400];
  port::GetModuleDirectory(dir, sizeof(dir));
  ReadClientSettings(dir, g_settings, g_settingsReport);
  // Needs the values just read. They lie between 0 and 100000, so the cast to unsigned changes
  // nothing.
  port::SetWaitSpinMicros(static_cast<uint32_t>(g_settings.nSpinWaitUs));
}

void FormatSettingValue(const ClientSettings& settings, int index, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  switch (static_cast<SettingIndex>(index)) {
    case kDllId1: std::snprintf(out, capacity, "%s", settings.szDllId1[0] != '\0' ? settings.szDllId1 : "0"); return;
    case kDllId2: std::snprintf(out, capacity, "%s", settings.szDllId2[0] != '\0' ? settings.szDllId2 : "0"); return;
    case kOrderType: std::snprintf(out, capacity, "\"%s\"", settings.szOrderType); return;
    case kLogKey:
      // Tells only whether the key is the built-in one or how long it is, so the output never
      // holds the key.
      if (std::strcmp(settings.szLogKey, kDefaultLogKey) == 0) {
        std::snprintf(out, capacity, "the built-in key");
      } else {
        std::snprintf(out, capacity, "a key of %zu characters", std::strlen(settings.szLogKey));
      }
      return;
    case kLogDir: std::snprintf(out, capacity, "%s", settings.szLogDir[0] != '\0' ? settings.szLogDir : "."); return;
    case kSpinWaitUs: std::snprintf(out, capacity, "%d", settings.nSpinWaitUs); return;
    case kPushWaitUs: std::snprintf(out, capacity, "%d", settings.nPushWaitUs); return;
    case kLogPackets: std::snprintf(out, capacity, "%d", settings.nLogPackets); return;
  }
  out[0] = '\0';
}

void AnnounceSettingsWarnings(SettingsReport& report, void (*onLine)(const char* text, void* ctx), void* ctx) {
  if (report.bAnnounced || onLine == nullptr) return;
  // Marked before the first line goes out, so a callback that comes back here gets nothing twice.
  // A null onLine returns earlier and leaves the warnings for a later call.
  report.bAnnounced = true;
  // The prefix takes 11 characters and a warning at most 511, so with the terminator 523 of the
  // 544 bytes are used and nothing is cut.
  char line[kSettingWarningSize + 32];
  for (int i = 0; i < report.nWarnings && i < kMaxSettingWarnings; ++i) {
    std::snprintf(line, sizeof(line), "SETTINGS : %s", report.aWarnings[i]);
    onLine(line, ctx);
  }
  if (report.nWarningsLost > 0) {
    std::snprintf(line, sizeof(line), "SETTINGS : %d further warnings left out", report.nWarningsLost);
    onLine(line, ctx);
  }
}
