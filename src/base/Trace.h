// The one trace function: ZRI_Trace (declared in ZRInterM.h) puts "[ZRI]" in
// front of the formatted text, filters by level and hands the line to the
// configured trace callback.
#pragma once

#include "ZRInterM.h"

// A trace line holds at most this many bytes, its terminator included.
constexpr int kTraceLineSize = 10240;
