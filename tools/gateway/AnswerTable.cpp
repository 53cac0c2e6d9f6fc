/*
 * Reads an answer table line by line into a map from function number to template, and resolves
 * backslash escapes. The two are separate steps: ParseAnswerTable stores templates with their
 * escapes untouched, and a bad line is reported without stopping the rest.
 */
#include "AnswerTable.h"

#include <cstdlib>

namespace gateway {

namespace {

bool ParseFunction(const std::string& text, int* function) {
  // Nine digits at most keep the value within int, so atoi cannot overflow.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *function = std::atoi(text.c_str());
  return true;
}

}  // namespace

void ParseAnswerTable(const std::string& text, std::map<int, std::string>* table, std::vector<std::string>* errors) {
  size_t start = 0;
  int lineNo = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') {
      if (end == text.size()) break;
      continue;
    }
    // The first bar splits the line: "12|a|b" gives function 12 the template "a|b", and a later
    // line for 12 replaces it.
    const size_t bar = line.find('|');
    int function = 0;
    if (bar == std::string::npos || !ParseFunction(line.substr(first, bar - first), &function)) {
      if (errors != nullptr) errors->push_back("line " + std::to_string(lineNo) + ": expected <function>|<answer>");
    } else {
      (*table)[function] = line.substr(bar + 1);
    }
    if (end == text.size()) break;
  }
}

std::string UnescapeTemplate(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    // An escaped backslash is consumed as a pair, so a '0' behind it stays a digit.
    if (text[i] == '\\' && (next == '0' || next == '\\')) {
      out += next == '0' ? '\0' : '\\';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace gateway
