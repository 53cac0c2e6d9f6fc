// What zri-client adds to a failure's code and message: what the code means,
// the likely cause in the situation at hand, and what to try. The texts come
// from the library's one table of result codes (base/ResultCodeTable.h).
#pragma once

#include <string>
#include <vector>

namespace zri_client {

// What the client knew when the call failed.
struct FailureContext {
  bool bOpen = false;        // the failing call was the open
  double dElapsedMs = 0;     // how long the call took
  int nTimeoutMs = 15000;    // the library's time-out
  int nProxyType = 0;        // --proxy-type
  std::string strCompany;    // --company, UTF-8
  std::string strLogDir;     // where the library puts its log file (absolute)
};

// The message of code as UTF-8, from the table ("[ZRI]失败." for a code it lacks).
std::string MessageOf(int code);

// The lines that follow "error CODE: MESSAGE", each indented: "  meaning: ...",
// "  cause: ..." where the situation tells more, "  help: ...".
std::vector<std::string> ExplainFailure(int code, const FailureContext& context);

}  // namespace zri_client
