// The client identity settings and the log settings. Each is read from the
// environment variable of its own name, which wins; else from a settings file
// of key=value lines named by ZRINTER_INI; else from ZRInterB2C.ini in the
// directory of the library file; else it keeps its default. In the files,
// keys match without regard to case. What cannot be used (an unknown key, a
// value that is not a number or out of range, a file that cannot be read, a
// LogKey of the wrong length...) is left out with one warning each, which
// the library writes into its log (libZRInterM: traces at its first
// ZRI_Init) and zri-client --settings shows.
#pragma once

#include <cstddef>

struct ClientSettings {
  char szDllId1[30];     // DLL_ID1: decimal text, placed in the handshake record
  char szDllId2[30];     // DLL_ID2: likewise
  char szOrderType[20];  // OrderType: written into field 5 of every request
  char szLogKey[10];     // LogKey: 1 to 9 characters that scramble the log salt
  char szLogDir[260];    // LogDir: directory of the log file (empty: current directory)
  int nSpinWaitUs;       // SpinWaitUs: how long a waiting thread spins before it sleeps (0: never)
  int nPushWaitUs;       // PushWaitUs: how long a full push queue waits for a fetching host (0: drops at once)
  int nLogPackets;       // LogPackets: 1 writes every packet into the log file as a package record
};

// The spin of a wait when no setting names one, in microseconds.
constexpr int kDefaultSpinWaitUs = 0;
// The longest wait of the receive thread for room in the push queue when no
// setting names one, in microseconds.
constexpr int kDefaultPushWaitUs = 10000;

// The log key used when no setting names one.
extern const char kDefaultLogKey[10];

// The one table of the settings: what --help, --settings and the docs show.
struct SettingDef {
  const char* pszKey;      // the key, in the case the docs write it
  const char* pszValues;   // what it takes
  const char* pszDefault;  // what holds when it is not set
  const char* pszUse;      // what it does
  bool bLogFileOnly;       // used only by libZRInterB2C, which writes the log file
};
constexpr int kSettingCount = 8;
extern const SettingDef kSettingDefs[kSettingCount];

enum class SettingSource { kDefault, kFile, kEnvironment };

// Where one setting's value came from.
struct SettingOrigin {
  SettingSource source;
  int nLine;  // line of the settings file (kFile)
};

constexpr int kMaxSettingWarnings = 16;
constexpr size_t kSettingWarningSize = 512;

// What a load of the settings found besides the values.
struct SettingsReport {
  char szFile[512];      // the settings file looked at (named or beside the library); empty: none
  bool bFileNamed;       // named by ZRINTER_INI
  bool bFileRead;        // it was read
  SettingOrigin origins[kSettingCount];  // by the index of kSettingDefs
  int nWarnings;         // warnings kept in aWarnings
  int nWarningsLost;     // further warnings beyond kMaxSettingWarnings
  char aWarnings[kMaxSettingWarnings][kSettingWarningSize];
  bool bAnnounced;       // the warnings were written into the log or traced
};

// Hands each warning of report to onLine once, as "SETTINGS : <warning>"
// (a trace line's text, to which the log adds "[ZRI]"), and marks the
// report announced; a report already announced gives nothing.
void AnnounceSettingsWarnings(SettingsReport& report, void (*onLine)(const char* text, void* ctx), void* ctx);

extern ClientSettings g_settings;
extern SettingsReport g_settingsReport;

// The settings as they hold before any is read.
ClientSettings DefaultClientSettings();

// Reads the settings (defaults, then file, then environment) into settings
// and report. libraryDir is the directory of the library file, with its
// trailing separator (empty: no file beside a library is looked at).
void ReadClientSettings(const char* libraryDir, ClientSettings& settings, SettingsReport& report);

// Reads the settings beside the file that holds this code into g_settings
// and g_settingsReport, and applies the process-wide ones (the wait spin).
void LoadClientSettings();

// Calls onPair for every "key=value" line of text, with its line number from
// 1: blanks around key and value are dropped; empty lines, lines starting
// with '#' or ';' and "[section]" lines are skipped. A line that is none of
// these and has no '=' (or nothing before it) comes with a null key and the
// line as value. Never reads past length.
void ParseSettingsText(const char* text, size_t length,
                       void (*onPair)(const char* key, const char* value, int line, void* ctx), void* ctx);

enum class SettingApplied {
  kApplied,     // taken as it is
  kCut,         // taken, cut to its width (why says so)
  kIgnored,     // not taken: the setting keeps what it had (why says why)
  kUnknownKey,  // no such setting
};

// Applies one key and value to settings; the key matches without regard to
// case. Anything but kApplied leaves one line in why. *index gets the
// setting's index in kSettingDefs (-1 for an unknown key) when not null.
SettingApplied ApplySetting(ClientSettings& settings, const char* key, const char* value, char* why,
                            size_t whyCapacity, int* index = nullptr);

// The index of key in kSettingDefs, ignoring case; -1 when unknown.
int FindSetting(const char* key);

// A setting's value as text, as --settings shows it.
void FormatSettingValue(const ClientSettings& settings, int index, char* out, size_t capacity);
