#include "base/environment_linux.h"

#include <dlfcn.h>

#include <cstring>

namespace zarvo {

namespace {

// Set before main by the recorder below; reachable for the whole process.
const char* recordedImagePath = nullptr;

void recordImagePath()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&recordImagePath), &info) != 0 && info.dli_fname)
        recordedImagePath = strdup(info.dli_fname);
}

// Runs when the image is loaded; this file is linked in whenever the
// environment is used, since the environment creates its platform class.
struct ImagePathRecorder
{
    ImagePathRecorder() { recordImagePath(); }
} imagePathRecorder;

} // namespace

namespace dynlibpath {

std::string getDynLibPath()
{
    return recordedImagePath ? recordedImagePath : "";
}

} // namespace dynlibpath

std::string LinuxEnvironment::getOsString()
{
    return "";
}

std::string LinuxEnvironment::getPlatformString()
{
    return "Linux";
}

std::string LinuxEnvironment::getDynLibPath()
{
    return dynlibpath::getDynLibPath();
}

} // namespace zarvo
