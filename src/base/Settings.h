// The client identity settings and the log settings. Each is read from the
// environment variable of its own name, which wins; else from a settings file
// of key=value lines named by ZRINTER_INI; else from ZRInterB2C.ini in the
// directory of the library file; else it keeps its default.
#pragma once

#include <cstddef>

struct ClientSettings {
  char szDllId1[30];     // DLL_ID1: decimal text, placed in the handshake record
  char szDllId2[30];     // DLL_ID2: likewise
  char szOrderType[20];  // OrderType: written into field 5 of every request
  char szLogKey[10];     // LogKey: 9 lower-case letters that scramble the log salt
  char szLogDir[260];    // LogDir: directory of the log file (empty: current directory)
  int nSpinWaitUs;       // SpinWaitUs: how long a waiting thread spins before it sleeps (0: never)
  int nPushWaitUs;       // PushWaitUs: how long a full push queue waits for a fetching host (0: drops at once)
};

// The spin of a wait when no setting names one, in microseconds.
constexpr int kDefaultSpinWaitUs = 0;
// The longest wait of the receive thread for room in the push queue when no
// setting names one, in microseconds.
constexpr int kDefaultPushWaitUs = 10000;

extern ClientSettings g_settings;

// The log key used when no setting names one.
extern const char kDefaultLogKey[10];

// Reads the settings (defaults, then file, then environment) into g_settings.
void LoadClientSettings();

// Calls onPair for every "key=value" line of text: blanks around key and
// value are dropped, lines starting with '#' or ';' and lines without '='
// are skipped, a "[section]" line is ignored. Never reads past length.
void ParseSettingsText(const char* text, size_t length,
                       void (*onPair)(const char* key, const char* value, void* ctx), void* ctx);

// Applies one key and value to settings; unknown keys are ignored.
void ApplySetting(ClientSettings& settings, const char* key, const char* value);
