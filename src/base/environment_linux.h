// The Linux platform facts of the process environment: the platform name, the
// OS text and the path of the program's image as the loader reported it.
#pragma once

#include <string>

#include "base/environment_unix.h"

namespace zarvo {

namespace dynlibpath {
// The path of the image holding this library's code, recorded when the image
// was loaded (for a program linked with the static library: argv[0] as given).
std::string getDynLibPath();
} // namespace dynlibpath

class LinuxEnvironment : public UnixEnvironment
{
public:
    std::string getOsString() override;
    // "Linux"; the HTTPS user agent shows it.
    std::string getPlatformString() override;
    std::string getDynLibPath() override;
};

} // namespace zarvo
