#include "port/Env.h"

#include <cstdlib>

namespace port {

// _putenv_s changes the runtime's copy that getenv reads and the process
// environment that child processes inherit; an empty value removes the name.
bool SetEnvironmentValue(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0') return false;
  return ::_putenv_s(name, value != nullptr ? value : "") == 0;
}

}  // namespace port
