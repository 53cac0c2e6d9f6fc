// Other facilities of the platform: the message box, the adapter's MAC
// address, the product version and where the library file lives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace port {

// A modal error message box with a GBK text; first one line on standard
// error ("[caption] text"), which on Linux is shown in UTF-8 for the terminal.
void ShowErrorBox(const char* text, const char* caption);

// The same for a GBK message followed by a detail in the system's own
// encoding (file names, the system's reason), which is never converted.
void ShowErrorBox(const char* message, const char* detail, const char* caption);

// The address of the Ethernet adapter that best tells this machine apart
// (on Linux: a device of its own, with a burned-in address, up; the first
// among equals); loopback never qualifies.
// Returns false, leaving out untouched, when no adapter qualifies.
bool GetAdapterMac(uint8_t out[6]);

// The product version of the library file: four comma-separated numbers,
// or an empty text when there is none.
const char* GetProductVersionText();

// The directory of the file this code was loaded from, with a trailing
// separator; empty when unknown.
void GetModuleDirectory(char* out, size_t capacity);

// The directory of the file (program or library) that holds the code at
// address, with a trailing separator; empty when unknown. A program that
// links a library's code statically finds the library's own file this way.
void GetModuleDirectoryOf(const void* address, char* out, size_t capacity);

// The host name and its IPv4 addresses, as the system resolver lists them.
// Calls visit(address in network byte order) for each; false when the host
// name is unknown or does not resolve.
bool ForEachLocalAddress(void (*visit)(uint32_t addrNetOrder, void* ctx), void* ctx);

// Names the calling thread for debuggers and system tools (cut to what
// the platform keeps); does nothing where the platform has no such name.
void NameCurrentThread(const char* name);

// How many processors the process may run on (its affinity), at least 1.
// On Linux, where each thread has its own, the count is the loading
// thread's when the library was loaded: threads the host pins later to a
// core each do not make the machine smaller.
int UsableCpuCount();

// The processor the calling thread runs on at this moment, or -1 when the
// platform cannot tell.
int CurrentCpu();

// Moves the calling thread off the processor it runs on to another one it
// may run on, and leaves it free to run wherever it could before. For a
// thread that finds itself beside the thread it works with while another
// processor is free: a scheduler that packs woken threads onto busy
// processors does not part them by itself. False, and nothing changed,
// when there is no other processor to go to.
bool MoveToAnotherCpu();

}  // namespace port
