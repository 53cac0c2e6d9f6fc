/*
 * Sets an environment variable, replacing an old value, or removes it when value is null.
 */
#include "port/Env.h"

#include <cstdlib>

namespace port {

bool SetEnvironmentValue(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0') return false;
  return value != nullptr ? ::setenv(name, value, 1) == 0 : ::unsetenv(name) == 0;
}

}  // namespace port
