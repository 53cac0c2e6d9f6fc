// Counts every call of the global operator new in a benchmark program that
// links AllocCounter.cpp.
#pragma once

long AllocationCount();
