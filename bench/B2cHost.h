// The host side every benchmark shares on libZRInterB2C: the company and
// login the emulator expects, the login itself and a timed request.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "ZRInterB2C.h"

namespace bench {

constexpr const char* kCompany = "ZRInter Futures";
constexpr const char* kLogin = "R|1|1|6011||X|CUST001|secret";

// Logs in to the emulator on 127.0.0.1:port; false (said on stderr, with
// the result code) when the open fails.
inline bool OpenB2c(int port) {
  static char answer[8193];
  const int open = ZRI_Open_B2C(kCompany, "127.0.0.1", port, 0, "", 0, "", "", kLogin, answer);
  if (open != 0) std::fprintf(stderr, "open failed: %d\n", open);
  return open == 0;
}

// One ZRI_SendToServer_B2C, its round trip in microseconds; a failed
// request ends the benchmark (number i said on stderr).
inline double TimedRequest(const std::string& request, char* reply, int i) {
  const double t0 = NowUs();
  const int r = ZRI_SendToServer_B2C(request.c_str(), reply);
  if (r != 0) {
    std::fprintf(stderr, "request %d failed: %d\n", i, r);
    std::exit(1);
  }
  return NowUs() - t0;
}

}  // namespace bench
