#include "base/environment_unix.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <system_error>

#include "base/log.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace fs = std::filesystem;

namespace {

// An answer of the loader or the memory map that names no usable directory.
bool isUsableDir(const std::string& dir)
{
    return !dir.empty() && dir != ".";
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The directory part of a word naming a zarvo shared library.
std::optional<std::string> matchZarvoLibrary(const std::string& word)
{
    static const std::regex zarvoLibrary(R"((.*)/(\w*zarvo\w*.so))");
    std::smatch match;
    if (!std::regex_match(word, match, zarvoLibrary))
        return std::nullopt;
    return match[1].str();
}

// The directory part of a word that is a path ending in "/" + fileName.
std::optional<std::string> matchImage(const std::string& word, const std::string& fileName)
{
    const std::string suffix = "/" + fileName;
    if (!endsWith(word, suffix))
        return std::nullopt;
    return word.substr(0, word.size() - suffix.size());
}

std::string executableDir()
{
    std::error_code ec;
    const fs::path target = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        ZLOG_ERROR << "Error determining full path of application image file (/proc/self/exe)";
        return {};
    }
    return target.parent_path().string();
}

} // namespace

namespace StringUtil {

std::string getLastWord(const std::string& text)
{
    const size_t blank = text.rfind(' ');
    return blank == std::string::npos ? text : text.substr(blank + 1);
}

} // namespace StringUtil

bool UnixEnvironment::getZarvoUserDataDir(std::string& dir, const std::string& appDataName)
{
    if (overrule(userDataDirOverride(), dir))
        return true;
    const std::string candidate = homeDataDir(appDataName);
    if (!ensureDirExists(candidate))
        return false;
    dir = candidate;
    return true;
}

std::string UnixEnvironment::homeDataDir(const std::string& appDataName)
{
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "~") + "/." + to_lowercase(appDataName);
}

bool UnixEnvironment::getModulePath(std::string& dir)
{
    static const std::string modulePath = findModulePath();
    dir = modulePath;
    return true;
}

bool UnixEnvironment::makeFilePrivate(const std::string& path)
{
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) == 0)
        return true;
    ZLOG_ERROR << "Could not set permission: " << std::generic_category().message(errno);
    return false;
}

std::string UnixEnvironment::findModulePath()
{
    // For the main executable the loader answers argv[0] as given, often
    // "./name": then the memory map or /proc/self/exe has the real place.
    const fs::path image = getDynLibPath();
    const std::string loaderDir = image.parent_path().string();
    if (isUsableDir(loaderDir))
        return loaderDir;
    const std::string mapsDir = getModulePathProcSelfMapsUnix(image.filename().string());
    if (isUsableDir(mapsDir))
        return mapsDir;
    return executableDir();
}

std::string UnixEnvironment::getModulePathProcSelfMapsUnix(const std::string& imageFileName)
{
    std::ifstream maps("/proc/self/maps");
    if (!maps)
        return {};
    return findImageDirInMaps(maps, imageFileName);
}

std::string UnixEnvironment::findImageDirInMaps(std::istream& maps, const std::string& imageFileName)
{
    // The image name is compared literally: it may hold characters such as
    // "+" or "(" that a regular expression would read as syntax.
    std::string line;
    while (std::getline(maps, line)) {
        const std::string word = StringUtil::getLastWord(line);
        const std::optional<std::string> dir =
            imageFileName.empty() ? matchZarvoLibrary(word) : matchImage(word, imageFileName);
        if (dir)
            return *dir;
    }
    return {};
}

} // namespace zarvo
