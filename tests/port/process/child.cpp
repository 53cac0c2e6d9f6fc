// Started by the process tests:
//   child exit N ARGS...  prints the ARGS one a line, "to stderr" on standard
//                         error, and exits with N;
//   child env NAMES...    prints NAME=value or NAME unset, one a line;
//   child sleep           sleeps 30 s (the test ends it long before).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) {
    for (int i = 3; i < argc; ++i) std::printf("%s\n", argv[i]);
    std::fprintf(stderr, "to stderr\n");
    return std::atoi(argv[2]);
  }
  if (argc >= 2 && std::strcmp(argv[1], "env") == 0) {
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      if (value != nullptr) std::printf("%s=%s\n", argv[i], value);
      else std::printf("%s unset\n", argv[i]);
    }
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "sleep") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  return 99;
}
