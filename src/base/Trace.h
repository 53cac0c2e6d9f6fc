// The one trace function: ZRI_Trace (declared in ZRInterM.h) puts "[ZRI]" in
// front of the formatted text, filters by level and hands the line to the
// trace output: the callback and level of the interface's configuration,
// which ZRI_Init sets. None is set before: lines go nowhere.
#pragma once

#include "ZRInterM.h"

// A trace line holds at most this many bytes, its terminator included.
constexpr int kTraceLineSize = 10240;

// Where trace lines go from now on: lines of a level up to `level` reach
// `callback` (null: none). Any thread may trace meanwhile.
void SetTraceOutput(int level, ZRI_TraceFn callback);
struct TraceOutput {
  int nLevel;
  ZRI_TraceFn pCallback;
};
TraceOutput CurrentTraceOutput();
