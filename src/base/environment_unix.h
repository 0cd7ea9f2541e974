// The POSIX part of the process environment: the home-based user data
// directory, owner-only file permissions and the search for the module path.
#pragma once

#include <istream>
#include <string>

#include "base/environment_common.h"

namespace zarvo {

namespace StringUtil {
// The text after the last blank, or the whole text when it holds none.
std::string getLastWord(const std::string& text);
} // namespace StringUtil

class UnixEnvironment : public CommonEnvironment
{
public:
    // The override, else $HOME/.<name> (HOME unset: "~", relative to the
    // working directory), created when missing. Never cached.
    bool getZarvoUserDataDir(std::string& dir, const std::string& appDataName) override;
    // $HOME/.<name> (HOME unset: "~/.<name>"), without creating it.
    static std::string homeDataDir(const std::string& appDataName);
    // The directory of the program's image, found once per process.
    bool getModulePath(std::string& dir) override;
    bool makeFilePrivate(const std::string& path) override;

    // The path of the image that holds the program's code, as the loader gave it.
    virtual std::string getDynLibPath() = 0;
    // The image's directory from the loader, else from the process's memory
    // map, else from /proc/self/exe; empty when all fail.
    virtual std::string findModulePath();

    // The directory of the image named imageFileName in /proc/self/maps.
    static std::string getModulePathProcSelfMapsUnix(const std::string& imageFileName);
    // The same over any text in the memory-map format: the directory part of
    // the first line whose last word is a path ending in "/" + imageFileName
    // (compared literally). An empty name looks for a zarvo shared library.
    static std::string findImageDirInMaps(std::istream& maps, const std::string& imageFileName);
};

} // namespace zarvo
