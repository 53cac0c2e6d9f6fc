/*
 * Turns a result code into the lines printed below an error. ExplainFailure looks the code up in
 * the result code table and frames the table's meaning and help texts around a cause. CauseOf
 * supplies that cause by weighing the code against the FailureContext, and returns an empty string
 * when the situation adds nothing, in which case the line is left out. No state is kept between
 * calls.
 */
#include "Explain.h"

#include <cstdio>

#include "base/ResultCodeTable.h"

namespace zri_client {

namespace {

// A handshake that fails this long before the time-out had an answer: it
// was the answer that did not decode.
constexpr double kAnsweredMarginMs = 1000;

std::string Milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.0f ms", ms);
  return text;
}

// The numbers are those that ProxyTypeInto in Options.cpp assigns to http and http-auth.
bool IsHttpProxy(int type) { return type == 4 || type == 5; }

// The cause as far as the situation tells it, or empty.
std::string CauseOf(int code, const FailureContext& c) {
  switch (code) {
    case ZRI_ERR_HANDSHAKE:
      // With a time-out of 15000 ms, a failure after 200 ms counts as answered (1200 < 15000),
      // while one after 14500 ms does not (15500) and falls through to the silent-port text.
      if (c.bOpen && c.dElapsedMs + kAnsweredMarginMs < c.nTimeoutMs) {
        return "the gateway answered the key handshake after " + Milliseconds(c.dElapsedMs) +
               ", but its answer did not decode with the key of the company name \"" + c.strCompany +
               "\": the company name does not match the gateway's";
      }
      if (c.bOpen) {
        return "nothing answered the key handshake within the time-out (" + Milliseconds(c.dElapsedMs) +
               "): the program at that port accepts connections but is not the gateway, or is stuck";
      }
      return {};
    case ZRI_ERR_DISABLED:
      return "the library could not create or open its log file in " + c.strLogDir +
             " when it was loaded; the line it printed on standard error at start names the file and the "
             "system's reason";
    case ZRI_ERR_SOCKS_CONNECT:
      if (IsHttpProxy(c.nProxyType)) {
        return "with an HTTP proxy this code means that the HTTP proxy itself could not be connected (the "
               "library's message names SOCKS for both kinds)";
      }
      return {};
    case ZRI_ERR_TIMEOUT:
      if (c.bOpen) return "the open waited the whole time-out (" + Milliseconds(c.dElapsedMs) + ")";
      return {};
    default:
      return {};
  }
}

}  // namespace

std::string MessageOf(int code) {
  const ResultCodeEntry* entry = FindResultCode(code);
  // The fallback is dereferenced without a check, so the table must keep its entry for
  // ZRI_ERR_FAILED.
  return entry != nullptr ? entry->pszMessage : FindResultCode(ZRI_ERR_FAILED)->pszMessage;
}

std::vector<std::string> ExplainFailure(int code, const FailureContext& context) {
  const ResultCodeEntry* entry = FindResultCode(code);
  std::vector<std::string> lines;
  // Codes outside the table get fixed texts and return before CauseOf is asked.
  if (entry == nullptr) {
    lines.push_back("  meaning: a failure the library has no message of its own for");
    lines.push_back("  help: look at the library's log file (zri-log) around this time for the step that failed");
    return lines;
  }
  lines.push_back(std::string("  meaning: ") + entry->pszMeaning);
  const std::string cause = CauseOf(code, context);
  if (!cause.empty()) lines.push_back("  cause: " + cause);
  lines.push_back(std::string("  help: ") + entry->pszExplanation);
  return lines;
}

}  // namespace zri_client
