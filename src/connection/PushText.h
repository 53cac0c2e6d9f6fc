// The text a host receives for a pushed packet: the gateway's text with every
// empty field written as " " and the function number (field 3) raised by
// 1000, built in one pass without a field list.
#pragma once

#include <cstdint>

// The longest pushed text, before and after its function number is raised.
constexpr int kPushTextMax = 8186;

// Writes the rebuilt form of the zero-terminated text into out (room for
// maxLength + 1 bytes): at most maxLength bytes and a zero byte behind them.
// A text of fewer than four fields keeps its function field as it is.
// Returns the length written.
int RebuildPushText(const char* text, char* out, int maxLength);

// A pushed packet on the push queue: the gateway's text cut to kPushTextMax
// bytes, a zero byte and the index of the connection it came on (signed
// 32-bit, little-endian). The host's form of the text is built when the
// record is taken off the queue, on the taker's thread: the receive thread,
// which every frame of a link passes through, only copies it.
constexpr int kPushRecordMax = kPushTextMax + 5;

// Writes the record of the first `length` bytes of text (cut to
// kPushTextMax) into out (room for kPushRecordMax bytes); returns its length.
int MakePushRecord(const char* text, int length, int32_t index, char* out);

// Reads a record of `length` bytes taken off the push queue: writes the
// host's form of its text into text (room for kPushTextMax + 1 bytes),
// sets *index and returns the text's length. The text ends at its first
// zero byte. A record shorter than 5 bytes gives an empty text and index 0.
// The record's zero byte is written again, so a record from elsewhere
// cannot run into its index.
int ReadPushRecord(char* record, int length, char* text, int32_t* index);

