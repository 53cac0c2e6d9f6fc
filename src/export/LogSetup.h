// The library's log at load and unload, and the log writer that is the
// default trace callback.
#pragma once

#include "ZRInterM.h"

// Library load: names the log file (g_settings.szLogDir, "ZRInterB2C", ".zrl",
// year+month+day, 30 days kept), opens it and writes the version line through
// the log writer. On failure disables the core (SetCoreDisabled) and returns false.
// g_settings must already be loaded.
bool LibraryLogAttach();

// Library unload: writes the closing record and the header, closes the file.
void LibraryLogDetach();

// The default trace callback: writes line as a record of type 0 (never as a
// format) and brings the header on disk up to date.
void ZRI_CALLBACK LibraryLogWriter(const char* line);

// Builds "[ZRI_B2C]DLL VERSION : a.b.c.d" from a product version text of four
// comma-separated decimal numbers (blanks after the commas allowed). A null or
// empty text gives the line ending after ": ". False when out is null or too
// small (capacity < 2 leaves nothing); the text is then cut.
bool FormatVersionLine(const char* productVersion, char* out, int capacity);
