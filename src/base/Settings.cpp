#include "base/Settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Text.h"
#include "port/Sync.h"
#include "port/System.h"

ClientSettings g_settings{};

const char kDefaultLogKey[10] = "kzmbwtrqh";

namespace {

constexpr const char* kKeys[] = {"DLL_ID1", "DLL_ID2", "OrderType", "LogKey", "LogDir", "SpinWaitUs", "PushWaitUs"};
constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxFile = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void TrimInPlace(char* text) {
  size_t start = 0;
  while (IsBlank(text[start])) ++start;
  size_t end = std::strlen(text);
  while (end > start && IsBlank(text[end - 1])) --end;
  std::memmove(text, text + start, end - start);
  text[end - start] = '\0';
}

void ApplyPair(const char* key, const char* value, void* ctx) {
  ApplySetting(*static_cast<ClientSettings*>(ctx), key, value);
}

bool ReadSettingsFile(const char* path, ClientSettings& settings) {
  if (path == nullptr || path[0] == '\0') return false;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  static char text[kMaxFile];
  const size_t length = std::fread(text, 1, sizeof(text), file);
  std::fclose(file);
  ParseSettingsText(text, length, ApplyPair, &settings);
  return true;
}

}  // namespace

void ApplySetting(ClientSettings& settings, const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return;
  if (std::strcmp(key, "DLL_ID1") == 0) {
    CopyText(value, settings.szDllId1, sizeof(settings.szDllId1));
  } else if (std::strcmp(key, "DLL_ID2") == 0) {
    CopyText(value, settings.szDllId2, sizeof(settings.szDllId2));
  } else if (std::strcmp(key, "OrderType") == 0) {
    CopyText(value, settings.szOrderType, sizeof(settings.szOrderType));
  } else if (std::strcmp(key, "LogKey") == 0) {
    // The key must be usable: 1 to 9 bytes; otherwise the default stays.
    if (value[0] != '\0' && std::strlen(value) <= 9) CopyText(value, settings.szLogKey, sizeof(settings.szLogKey));
  } else if (std::strcmp(key, "LogDir") == 0) {
    CopyText(value, settings.szLogDir, sizeof(settings.szLogDir));
  } else if (std::strcmp(key, "SpinWaitUs") == 0) {
    // A number from 0 (never spin) to 100000 microseconds; anything else keeps the default.
    const int us = ParseDecimal(value);
    if (us >= 0 && us <= 100000 && value[0] >= '0' && value[0] <= '9') settings.nSpinWaitUs = us;
  } else if (std::strcmp(key, "PushWaitUs") == 0) {
    // A number from 0 (drop at once) to 1000000 microseconds; anything else keeps the default.
    const int us = ParseDecimal(value);
    if (us >= 0 && us <= 1000000 && value[0] >= '0' && value[0] <= '9') settings.nPushWaitUs = us;
  }
}

void ParseSettingsText(const char* text, size_t length,
                       void (*onPair)(const char* key, const char* value, void* ctx), void* ctx) {
  if (text == nullptr || onPair == nullptr) return;
  size_t pos = 0;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != '\n') ++end;
    char line[kMaxLine];
    const size_t n = end - pos < kMaxLine - 1 ? end - pos : kMaxLine - 1;
    std::memcpy(line, text + pos, n);
    line[n] = '\0';
    pos = end + 1;
    if (std::memchr(line, '\0', n) != nullptr) continue;  // a line with a zero byte is no setting
    TrimInPlace(line);
    if (line[0] == '\0' || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    char* equals = std::strchr(line, '=');
    if (equals == nullptr) continue;
    *equals = '\0';
    char* value = equals + 1;
    TrimInPlace(line);
    TrimInPlace(value);
    if (line[0] != '\0') onPair(line, value, ctx);
  }
}

void LoadClientSettings() {
  ClientSettings settings{};
  CopyText(kDefaultLogKey, settings.szLogKey, sizeof(settings.szLogKey));
  settings.nSpinWaitUs = kDefaultSpinWaitUs;
  settings.nPushWaitUs = kDefaultPushWaitUs;
  const char* named = std::getenv("ZRINTER_INI");
  if (!ReadSettingsFile(named, settings)) {
    char path[512];
    port::GetModuleDirectory(path, sizeof(path) - 20);
    if (path[0] != '\0') {
      std::strncat(path, "ZRInterB2C.ini", sizeof(path) - std::strlen(path) - 1);
      ReadSettingsFile(path, settings);
    }
  }
  for (const char* key : kKeys) {
    if (const char* value = std::getenv(key)) ApplySetting(settings, key, value);
  }
  g_settings = settings;
  port::SetWaitSpinMicros(static_cast<uint32_t>(settings.nSpinWaitUs));
}
