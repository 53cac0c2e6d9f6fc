// The answer-table file of zri-gateway: one "function|answer template" per
// line; blank lines and lines starting with '#' are skipped.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// Parses text into table; every line that is neither blank, a comment nor
// "<decimal function>|<template>" is reported in *errors as "line N: ...".
// A trailing carriage return is dropped from every line.
void ParseAnswerTable(const std::string& text, std::map<int, std::string>* table, std::vector<std::string>* errors);

// Resolves the escapes of a template given on the command line or in an
// answer-table file: "\0" is a zero byte and "\\" a backslash; any other
// backslash stands for itself.
std::string UnescapeTemplate(std::string_view text);

}  // namespace gateway
