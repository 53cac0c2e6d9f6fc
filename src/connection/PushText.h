// The text a host receives for a pushed packet: the gateway's text with every
// empty field written as " " and the function number (field 3) raised by
// 1000, built in one pass without a field list.
#pragma once

// The longest pushed text, before and after its function number is raised.
constexpr int kPushTextMax = 8186;

// Writes the rebuilt form of the zero-terminated text into out (room for
// maxLength + 1 bytes): at most maxLength bytes and a zero byte behind them.
// A text of fewer than four fields keeps its function field as it is.
// Returns the length written.
int RebuildPushText(const char* text, char* out, int maxLength);
