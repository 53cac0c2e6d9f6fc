// The interface core's state, one per process: the configuration copy of the
// last ZRI_Init (it stays after ZRI_Cleanup, as the calls' index checks read
// it), the host identity, the push queue, the connection and the push thread
// that ZRI_Init and ZRI_Start make and ZRI_Cleanup ends, the company key of
// the next open, and whether the library was disabled when it was loaded.
// The core's C functions work on it; the exported layer and the tests reach
// it through the functions below.
//
// Thread rules: the lifecycle calls (init, start, stop, clean-up, open,
// close) come from one thread, never alongside other calls; the others read
// what those made.
#pragma once

#include "ZRInterM.h"
#include "support/CmdQueue.h"
#include "transport/HostIdentity.h"

// Set when the library's log file cannot be set up at load: every core call
// then refuses its work with -13.
void SetCoreDisabled(bool disabled);
bool IsCoreDisabled();
// The configuration as the last ZRI_Init copied and normalised it (all
// zeros before the first).
const InterfaceConfig& CoreConfig();
// The host identity ZRI_Init read.
const HostIdentity& CoreHostIdentity();
// The push queue of the interface, or null when there is none.
CCmdQueue* CorePushQueue();
// Puts the configuration copy back as it is after loading (all zeros), for
// tests that start each case from a freshly loaded library; the trace
// output goes with it.
void ResetCoreConfig();
// Forgets the company key (ZRI_SetCompany), so that the next open needs a
// new one.
void ForgetCompanyKey();
