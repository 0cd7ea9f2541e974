// The client library's start-up: prepares the user data directory for this
// version of the program, installs and reads the configuration file, and
// opens the log outputs. One process-wide instance, reached through Singleton.
#pragma once

#include <mutex>
#include <string>

#include "base/singleton.h"

namespace zarvo {

class LogOutput;
class Version;

class ZarvoApplication
{
public:
    // Removes the log file output it installed.
    ~ZarvoApplication();
    ZarvoApplication(const ZarvoApplication&) = delete;
    ZarvoApplication& operator=(const ZarvoApplication&) = delete;

    // The whole start-up; `urlScheme`, when not null, replaces the configured
    // scheme. An empty configuration file name means the default one.
    bool initClient(const char* urlScheme, const std::string& logFileName, bool backupConfig,
                    const std::string& configFileName);

    // Clears the caches after an upgrade (older or missing "version.txt").
    bool initHomeDir(bool backupConfig, const std::string& configFileName);
    // Replaces `version` with the one in "version.txt" when that parses.
    bool readVersion(Version& version);
    bool cleanupHomeDir(bool backupConfig, const std::string& configFileName);
    void writeVersion();
    // Installs the packaged default when there is no file, then reads it.
    bool initConfig(const std::string& configFileName);
    bool readConfig(const std::string& dir, const std::string& configFileName);
    bool initLog(const std::string& logFileName);

private:
    friend class Singleton<ZarvoApplication>;
    ZarvoApplication() = default;

    std::mutex mutex_;
    LogOutput* logFile_ = nullptr;
};

} // namespace zarvo
