/*
 * Works out where resources, user files and templates lie and which language applies, from
 * explicit overrides, the configuration and what the platform reports. Resource searches build on
 * the module path and the user data directory and go from the most specific place to the fallback.
 * The overrides, the language and the user agent share mutex_, which is held just long enough to
 * copy or set a value. An override is read again by each resource search, so a change counts from
 * the next call.
 */
#include "base/environment_common.h"

#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/configuration.h"
#include "base/log.h"
#include "base/logstack.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself without following it, so a dangling symbolic link counts as existing.
bool existsAsAnything(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

// On success `out` is the base directory, not the path of the resource found in it; on failure it
// keeps its value.
bool testStaticResourceDir(const std::string& base, std::string& out,
                           const std::string& relativePath)
{
    if (!existsAsAnything(fs::path(base) / relativePath))
        return false;
    out = base;
    return true;
}

CommonEnvironment::~CommonEnvironment() = default;

// False means that no override is set and the caller should search. A set override is created when
// missing; if that fails the process ends, so a wrong override never falls back quietly to another
// directory.
bool CommonEnvironment::overrule(const std::string& override, std::string& out)
{
    if (override.empty())
        return false;
    out = override;
    if (ensureDirExists(override))
        return true;
    ZLOG_FATAL << "Home directory override " << override << " not valid";
    logStackAndExit(__FILE__, __LINE__);
}

bool CommonEnvironment::ensureDirExists(const std::string& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status))
        return true;
    // Tested before `ec`, because a missing path may set the error code too and would then be
    // reported instead of created.
    if (status.type() == fs::file_type::not_found) {
        fs::create_directories(path, ec);
        // Another thread may have made it meanwhile: what counts is that it exists now.
        std::error_code ignored;
        if (fs::is_directory(path, ignored))
            return true;
        std::cerr << "Could not create Zarvo directory " << path << ": " << ec.message() << std::endl;
        return false;
    }
    if (ec) {
        std::cerr << "An error occurred when stat'ing directory " << path << ": " << ec.message() << std::endl;
        return false;
    }
    std::cerr << "Please remove file " << path << ", it is in the way" << std::endl;
    return false;
}

// A failure to change the permissions is only logged: true means that the directory exists, not
// that it is private.
bool CommonEnvironment::ensurePrivateDirExists(const std::string& path)
{
    if (!ensureDirExists(path))
        return false;
    // Group and others lose their access; the owner keeps what it has, so a
    // directory its user made read-only stays so.
    std::error_code ec;
    // Mode 0755 becomes 0700, and 0555 becomes 0500.
    fs::permissions(path, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    if (ec)
        ZLOG_WARN << "Could not make directory " << path << " private: " << ec.message();
    return true;
}

bool CommonEnvironment::findFile(std::string& out, const std::string& dir, const std::string& name)
{
    const std::string candidate = dir + "/" + name;
    if (!existsAsAnything(candidate))
        return false;
    out = candidate;
    return true;
}

// An override wins without a check that it contains `relativePath`. Otherwise the module
// directory, the share directory beside it and the user data directory are tried in this order,
// and the first that contains `relativePath` is returned.
bool CommonEnvironment::getResourceDir(std::string& baseDir, const std::string& relativePath)
{
    if (overrule(staticResourceDirOverride(), baseDir))
        return true;

    std::string modulePath;
    if (!getModulePath(modulePath)) {
        ZLOG_ERROR << "static resource dir not found (since module path wasn't found)";
        return false;
    }
    if (testStaticResourceDir(modulePath, baseDir, relativePath)) {
        ZLOG_TRACE << "static resource dir: " << modulePath << " contains " << relativePath;
        return true;
    }
    // The ".." stays in the result: a module path "/opt/app/bin" gives "/opt/app/bin/../" followed
    // by the share name.
    const std::string shareDir = (fs::path(modulePath) / ".." / ZARVO_SHARE_DIR_NAME).string();
    if (testStaticResourceDir(shareDir, baseDir, relativePath)) {
        ZLOG_TRACE << "static resource dir: " << shareDir << " contains " << relativePath;
        return true;
    }
    std::string userDir;
    if (userDataDirFor(userDir) && testStaticResourceDir(userDir, baseDir, relativePath)) {
        ZLOG_TRACE << "user home dir contains resource, falling back to this instead of static "
                      "resource dir: "
                   << userDir << " contains " << relativePath;
        return true;
    }
    ZLOG_ERROR << "static resource dir not found (" << modulePath << " was base for the search for "
               << relativePath << ")";
    return false;
}

std::string CommonEnvironment::getPlatformDisplayName()
{
    std::string name = getPlatformString();
    if (!name.empty())
        name += " ";
    return name + getOsString();
}

// A forced language skips the user's file. Otherwise the order is the file, the system language
// and then "en", which also stands in for a forced but empty language.
std::string CommonEnvironment::getLanguageSetting()
{
    std::string language;
    bool forced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forced = languageForced_;
    }
    // The lock is released before this call, so that code on the way to the file can use accessors
    // that take the same non-recursive mutex.
    if (!forced && readUserLanguagePref(language))
        return language;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        language = systemLanguage_;
    }
    if (language.empty())
        return "en";
    ZLOG_TRACE << "Read explicitly set system language: " << language << " (this=" << this << ")";
    return language;
}

bool CommonEnvironment::readUserLanguagePref(std::string& out)
{
    std::string dir;
    if (!userDataDirFor(dir))
        return false;
    const std::string path = dir + "/language.txt";
    if (!existsAsAnything(path))
        return false;
    std::ifstream file(path);
    if (!file)
        return false;
    std::string word;
    // Reads the first word and ignores the rest, so "de" followed by other lines gives "de". A
    // blank file fails here, and getLanguageSetting goes on to the system language.
    if (!(file >> word)) {
        ZLOG_ERROR << "Language file '" << path << "' is invalid";
        return false;
    }
    ZLOG_TRACE << "Got user language pref: " << word;
    out = word;
    return true;
}

// The user data directory comes first, so a user's file hides a supplied one of the same name.
bool CommonEnvironment::findUserOrDeviceFile(std::string& out, const std::string& name)
{
    std::string dir;
    if (userDataDirFor(dir)) {
        ZLOG_DEBUG << "searching in: " << dir;
        if (findFile(out, dir, name))
            return true;
    }
    // Yields the directory that contains "devices", and `name` is joined to that one; a file
    // inside needs "devices/" in its name.
    if (getResourceDir(dir, "devices")) {
        ZLOG_DEBUG << "searching in: " << dir;
        if (findFile(out, dir, name))
            return true;
    }
    return false;
}

void CommonEnvironment::setZarvoUserDataDir(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(mutex_);
    userDataDirOverride_ = dir;
}

void CommonEnvironment::setStaticResourceDir(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(mutex_);
    staticResourceDirOverride_ = dir;
}

void CommonEnvironment::setSystemLanguage(const std::string& language)
{
    std::lock_guard<std::mutex> lock(mutex_);
    systemLanguage_ = language;
}

// The flag makes getLanguageSetting ignore the user's file. A later setSystemLanguage replaces the
// language but leaves the flag set.
void CommonEnvironment::forceSystemLanguage(const std::string& language)
{
    std::lock_guard<std::mutex> lock(mutex_);
    systemLanguage_ = language;
    languageForced_ = true;
}

void CommonEnvironment::setUserAgent(const std::string& userAgent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    userAgent_ = userAgent;
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later
// setUserAgent.
std::string CommonEnvironment::getUserAgent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return userAgent_;
}

std::string CommonEnvironment::pwd() const
{
    std::error_code ec;
    // On failure the path is empty, and so is the returned string; nothing is thrown.
    return fs::current_path(ec).string();
}

bool CommonEnvironment::getTemplateDirectory(std::string& dir)
{
    return moduleSubdirectory(dir, Configuration::instance->magicTemplateDir(false));
}

bool CommonEnvironment::getImageDirectory(std::string& dir)
{
    return moduleSubdirectory(dir, Configuration::instance->magicImageDir(false));
}

std::string CommonEnvironment::userDataDirOverride() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return userDataDirOverride_;
}

std::string CommonEnvironment::staticResourceDirOverride() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return staticResourceDirOverride_;
}

bool CommonEnvironment::userDataDirFor(std::string& dir)
{
    return getZarvoUserDataDir(dir, Configuration::instance->dataDir(false));
}

// Only joins the paths: true means that the module path is known, not that the subdirectory
// exists.
bool CommonEnvironment::moduleSubdirectory(std::string& dir, const std::string& configuredSubdirectory)
{
    std::string modulePath;
    if (!getModulePath(modulePath))
        return false;
    dir = modulePath + "/" + configuredSubdirectory;
    return true;
}

} // namespace zarvo
