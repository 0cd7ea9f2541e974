// The process-wide platform environment: data, resource and module
// directories, the language and the user agent (see CommonEnvironment).
#pragma once

#include "base/environment_common.h"

#include <string>

namespace zarvo {

class Environment
{
public:
    // The one instance, created on first use; with reset, destroys it and
    // returns null (the next call creates a new one).
    static CommonEnvironment* accessInstance(bool reset = false);
    // The per-user data directory of the configured data directory name,
    // created when missing; false when none can be had.
    static bool userDataDir(std::string& dir);
};

} // namespace zarvo
