#include "export/LogSetup.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/PacketLog.h"
#include "base/Settings.h"
#include "core/CoreState.h"
#include "port/Clock.h"
#include "port/System.h"
#include "support/LogFile.h"
#include "support/LogFormat.h"

static_assert(kPacketFieldSize == kLogPackageFieldSize, "a packet's field is the package record's field");

namespace {

constexpr const char* kVersionPrefix = "[ZRI_B2C]DLL VERSION : ";

// The library's one log file. It is made at load and, once made, never
// destroyed: a trace that comes in after unload finds a closed log rather
// than freed memory.
std::atomic<CLogFile*> g_pLogFile{nullptr};

// Reads one decimal number at text (blanks before it allowed) and moves text
// past it and past one following comma. 0 when there is no number.
int ReadVersionNumber(const char*& text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text) value = 0;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  text = end;
  while (*text != '\0' && *text != ',') ++text;
  if (*text == ',') ++text;
  return static_cast<int>(value);
}

// Writes text as a trace line would come: "[ZRI]" and the text.
void WriteTraceText(const char* text, void*) {
  char line[kSettingWarningSize + 64];
  std::snprintf(line, sizeof(line), "[ZRI]%s", text);
  LibraryLogWriter(line);
}

// LogPackets: each packet as a package record, with the local time to the
// microsecond in its field (the record's own time is to the second).
void WritePacketRecord(PacketKind kind, int index, const char* text, int length) {
  CLogFile* log = g_pLogFile.load();
  if (log == nullptr) return;
  int micros = 0;
  const port::CalendarTime t = port::GetPreciseLocalTime(&micros);
  char field[kPacketFieldSize];
  FormatPacketField(kind, index, t.nYear, t.nMonth, t.nDay, t.nHour, t.nMinute, t.nSecond, micros, field);
  if (log->WritePackage(kLogTypePackage, field, text, length)) log->FlushHeader();
}

}  // namespace

bool FormatVersionLine(const char* productVersion, char* out, int capacity) {
  if (out == nullptr || capacity < 1) return false;
  int length = 0;
  if (productVersion == nullptr || productVersion[0] == '\0') {
    length = std::snprintf(out, static_cast<size_t>(capacity), "%s", kVersionPrefix);
  } else {
    const char* at = productVersion;
    int parts[4];
    for (int& part : parts) part = ReadVersionNumber(at);
    length = std::snprintf(out, static_cast<size_t>(capacity), "%s%d.%d.%d.%d", kVersionPrefix, parts[0], parts[1],
                           parts[2], parts[3]);
  }
  return length >= 0 && length < capacity;
}

bool LibraryLogAttach() {
  CLogFile* previous = g_pLogFile.exchange(nullptr);
  delete previous;  // only when set up again in one process (tests)
  auto* log = new CLogFile(g_settings.szLogKey);
  g_pLogFile.store(log);
  if (!log->SetFileName(g_settings.szLogDir, "ZRInterB2C", ".zrl", 7, 30) || !log->Open(nullptr)) {
    SetCoreDisabled(true);
    return false;
  }
  char line[128];
  FormatVersionLine(port::GetProductVersionText(), line, sizeof(line));
  LibraryLogWriter(line);
  AnnounceSettingsWarnings(g_settingsReport, WriteTraceText, nullptr);
  SetPacketLogSink(g_settings.nLogPackets != 0 ? WritePacketRecord : nullptr);
  return true;
}

void LibraryLogDetach() {
  SetPacketLogSink(nullptr);
  if (CLogFile* log = g_pLogFile.load()) log->Close();
}

void ZRI_CALLBACK LibraryLogWriter(const char* line) {
  CLogFile* log = g_pLogFile.load();
  if (log == nullptr || line == nullptr) return;
  if (log->WriteText(kLogTypeSystem, "%s", line)) log->FlushHeader();
}
