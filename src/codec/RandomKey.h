// The fresh key every encrypted frame carries in its key field.
#pragma once

// An 8-digit decimal text from 10000000 to 18999998 in a buffer of the
// calling thread, overwritten by its next call.
const char* MakeRandomKey();
