// The process environment: setting and removing a variable, for hosts and
// tests that steer the settings read from the environment.
#pragma once

namespace port {

// Sets name to value in this process's environment, where getenv and child
// processes see it; a null value removes the variable. False on failure.
bool SetEnvironmentValue(const char* name, const char* value);

}  // namespace port
