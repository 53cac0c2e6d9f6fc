// zri-client --settings: the settings the library will use, read by the
// library's own parser, with where each came from and what was wrong.
#pragma once

#include <string>

namespace zri_client {

// The report for a library whose file lies in libraryDir (with its trailing
// separator), read from the environment and files as the library reads them.
std::string SettingsReportText(const char* libraryDir);

}  // namespace zri_client
