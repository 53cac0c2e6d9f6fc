// The test binaries' getaddrinfo: names under ".invalid" fail at once without
// a query to the system's name server; every other name goes to the system
// resolver. Each call is recorded so a test can tell whether a name was
// looked up at all.
#pragma once

#include <string>
#include <vector>

namespace testsrv {

// The names looked up since the last call, oldest first; clears the record.
std::vector<std::string> TakeResolvedNames();

}  // namespace testsrv
