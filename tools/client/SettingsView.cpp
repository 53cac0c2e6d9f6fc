/*
 * Builds the settings report as plain text. One ReadClientSettings call fills both the values and
 * a report of origins and warnings, and the remaining code only formats these. The text names the
 * settings file first, then gives a row per setting, then the warnings. One index selects the
 * definition, the value and the origin of a row, so all three must keep the same order.
 */
#include "SettingsView.h"

#include <cstdio>

#include "base/Settings.h"

namespace zri_client {

namespace {

std::string SourceText(const SettingOrigin& origin, const SettingsReport& report, const SettingDef& def) {
  switch (origin.source) {
    case SettingSource::kDefault: return "default";
    case SettingSource::kEnvironment: return std::string("environment variable ") + def.pszKey;
    case SettingSource::kFile: return std::string(report.szFile) + " line " + std::to_string(origin.nLine);
  }
  return {};
}

std::string FileLine(const SettingsReport& report) {
  // With no path there is nothing to say about how the file was named or whether it was read, so
  // this case returns first.
  if (report.szFile[0] == '\0') return "Settings file: none (ZRINTER_INI is not set; the library's directory is unknown)";
  const std::string how = report.bFileNamed ? "named by ZRINTER_INI" : "beside the library";
  return "Settings file: " + std::string(report.szFile) + " (" + how + "), " + (report.bFileRead ? "read" : "not read");
}

}  // namespace

std::string SettingsReportText(const char* libraryDir) {
  ClientSettings settings{};
  SettingsReport report{};
  ReadClientSettings(libraryDir, settings, report);
  std::string text = FileLine(report) + "\n";
  for (int i = 0; i < kSettingCount; ++i) {
    const SettingDef& def = kSettingDefs[i];
    char value[300];
    FormatSettingValue(settings, i, value, sizeof(value));
    char line[800];
    std::snprintf(line, sizeof(line), "  %-11s %-24s %s%s\n", def.pszKey, value,
                  SourceText(report.origins[i], report, def).c_str(), def.bLogFileOnly ? " (libZRInterB2C only)" : "");
    text += line;
  }
  // The heading stands on its own line only when warnings follow it.
  if (report.nWarnings == 0) return text + "Warnings: none\n";
  text += "Warnings:\n";
  for (int i = 0; i < report.nWarnings; ++i) text += std::string("  ") + report.aWarnings[i] + "\n";
  if (report.nWarningsLost > 0) text += "  " + std::to_string(report.nWarningsLost) + " further warnings left out\n";
  return text;
}

}  // namespace zri_client
