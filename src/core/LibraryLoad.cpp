// libZRInterM's load: the settings are read once, as libZRInterB2C reads
// them at its own load (its exported layer does that there). Part of the
// shared library only; the core's archive leaves the settings to its user.
#include "base/Settings.h"

namespace {

struct CoreLibraryLoad {
  CoreLibraryLoad() { LoadClientSettings(); }
};

const CoreLibraryLoad g_load;

}  // namespace
