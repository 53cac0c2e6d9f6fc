// Result codes of the interface and their fixed messages. The codes are the
// public ones of ZRInterB2C.h.
#pragma once

#include "ZRInterB2C.h"

// The message of a code (GBK); "[ZRI]失败." for a code not in the table.
const char* GetResultMessage(int code);

// The message of a code of the exported layer (GBK), or null for the others.
const char* GetExportedLayerMessage(int code);
