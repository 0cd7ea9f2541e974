// The platform-independent part of the process environment: where the user
// data and the packaged resources live, and which language the user speaks.
#pragma once

#include <mutex>
#include <string>

namespace zarvo {

// True, with out = base, when base/relativePath exists as anything.
bool testStaticResourceDir(const std::string& base, std::string& out,
                           const std::string& relativePath);

class CommonEnvironment
{
public:
    CommonEnvironment(const CommonEnvironment&) = delete;
    CommonEnvironment& operator=(const CommonEnvironment&) = delete;
    virtual ~CommonEnvironment();

    // The per-user data directory for the application data name, created when
    // missing; false (after a message on standard error) when none can be had.
    virtual bool getZarvoUserDataDir(std::string& dir, const std::string& appDataName) = 0;
    // The first base directory that holds relativePath: the static resource
    // override, the module directory, its ../share/zarvo, the user data directory.
    virtual bool getResourceDir(std::string& baseDir, const std::string& relativePath);
    // The platform string, a blank, then the OS string when there is one.
    virtual std::string getPlatformDisplayName();
    virtual bool getModulePath(std::string& dir) = 0;
    virtual std::string getOsString() = 0;
    virtual std::string getPlatformString() = 0;
    // Owner read and write only.
    virtual bool makeFilePrivate(const std::string& path) = 0;
    // The user's stored preference unless forced, else the system language, else "en".
    virtual std::string getLanguageSetting();

    void setZarvoUserDataDir(const std::string& dir);
    void setStaticResourceDir(const std::string& dir);
    void setSystemLanguage(const std::string& language);
    void forceSystemLanguage(const std::string& language);
    void setUserAgent(const std::string& userAgent);
    std::string getUserAgent() const;

    std::string pwd() const;
    bool getTemplateDirectory(std::string& dir);
    bool getImageDirectory(std::string& dir);

    // A file by name in the user data directory, else under the resource
    // directory that holds "devices".
    bool findUserOrDeviceFile(std::string& out, const std::string& name);
    // The first word of "language.txt" in the user data directory.
    bool readUserLanguagePref(std::string& out);

    // True, with out = override, when an override is set; an override that
    // cannot be made into a directory ends the process.
    static bool overrule(const std::string& override, std::string& out);
    // True when path is a directory afterwards; failures go to standard error.
    static bool ensureDirExists(const std::string& path);
    // ensureDirExists, then owner-only access (0700): for the directories of
    // the user data directory that hold private keys.
    static bool ensurePrivateDirExists(const std::string& path);
    // True, with out = dir/name, when that path exists as anything.
    static bool findFile(std::string& out, const std::string& dir, const std::string& name);

protected:
    CommonEnvironment() = default;

    std::string userDataDirOverride() const;

private:
    std::string staticResourceDirOverride() const;
    bool userDataDirFor(std::string& dir);
    bool moduleSubdirectory(std::string& dir, const std::string& configuredSubdirectory);

    // The overrides are set during start-up, the system language at any
    // time while other threads read it.
    mutable std::mutex mutex_;
    std::string userDataDirOverride_;
    std::string systemLanguage_;
    std::string staticResourceDirOverride_;
    bool languageForced_ = false;
    std::string userAgent_;
};

} // namespace zarvo
