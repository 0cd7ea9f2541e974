#include "util/zarvo_application.h"

#include <algorithm>
#include <fstream>

#include <boost/filesystem.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/encode_filename.h"
#include "base/log.h"
#include "base/log_output_file.h"
#include "base/replace_file.h"
#include "base/version.h"
#include "util/syslog_adapter.h"

ZARVO_LOG_MODULE(DEFAULT);

// The version file's lines belong to the module of the cached device drivers
// that an upgrade clears.
static ::zarvo::LogHandle versionLog(__FILE__, __LINE__, ::zarvo::Log::BROWSER);

namespace zarvo {

namespace fs = boost::filesystem;

namespace {

// A version is a short line; reading no more keeps a huge file from costing memory.
constexpr uintmax_t maxVersionFileRead = 4096;

bool olderThan(const Version& version, const Version& other)
{
    if (version.getMajor() != other.getMajor())
        return version.getMajor() < other.getMajor();
    if (version.getMinor() != other.getMinor())
        return version.getMinor() < other.getMinor();
    return version.getPatch() < other.getPatch();
}

// True when `path` exists. A status that cannot be read for another reason
// (a directory on the way that may not be searched) counts as absence.
bool exists(const std::string& path)
{
    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error && error != boost::system::errc::no_such_file_or_directory) {
        ZLOG_WARN << "Could not read the status of " << path << ": " << error.message();
        return false;
    }
    return fs::exists(status);
}

} // namespace

ZarvoApplication::~ZarvoApplication()
{
    if (logFile_ && ZARVO_LOG_HANDLE.uninstall(logFile_, __FILE__, __LINE__))
        delete logFile_;
}

bool ZarvoApplication::initClient(const char* urlScheme, const std::string& logFileName,
                                  bool backupConfig, const std::string& configFileName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Encoding turns path separators into text: the file stays directly in
    // the data directory whatever name the caller gave.
    const std::string name = encodeFilename(
        configFileName.empty() ? Configuration::defaultConfigFileName() : configFileName);
    const bool result = initHomeDir(backupConfig, name) && initConfig(name) && initLog(logFileName);
    if (urlScheme)
        Configuration::instance->forceUrlScheme(urlScheme);
    return result;
}

bool ZarvoApplication::initHomeDir(bool backupConfig, const std::string& configFileName)
{
    const Version current;
    Version found = current;
    if (readVersion(found) && !olderThan(found, current))
        return true;
    const bool cleaned = cleanupHomeDir(backupConfig, configFileName);
    writeVersion();
    return cleaned;
}

bool ZarvoApplication::readVersion(Version& version)
{
    LogHandle& ZARVO_LOG_HANDLE = versionLog; // shadows the file's DEFAULT handle
    std::string dir;
    if (!Environment::userDataDir(dir))
        return false;
    const std::string path = dir + "/version.txt";
    if (!exists(path))
        return false;
    boost::system::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    std::ifstream file(path, std::ios::binary);
    std::string content(error ? 0 : std::min<uintmax_t>(size, maxVersionFileRead), '\0');
    if (error || !file || !file.read(&content[0], static_cast<std::streamsize>(content.size()))) {
        ZLOG_ERROR << "Error reading " << path;
        return false;
    }
    // Anything that does not parse counts as this build's version.
    if (std::optional<Version> parsed = Version::parseSemVer(content))
        version = *parsed;
    ZLOG_TRACE << "Read file " << path << " of size " << size;
    return true;
}

bool ZarvoApplication::cleanupHomeDir(bool backupConfig, const std::string& configFileName)
{
    ZLOG_TRACE << "Cleaning up cached data after binary upgrade";
    std::string dir;
    if (!Environment::userDataDir(dir))
        return false;
    boost::system::error_code error;
    // remove_all takes a symbolic link away without following it.
    fs::remove_all(dir + "/html_dd", error);
    if (error) {
        ZLOG_WARN << "Could not remove HTML dd cache";
    }
    fs::remove_all(dir + "/skins", error);
    if (error) {
        ZLOG_WARN << "Could not remove skin cache";
    }
    if (!backupConfig)
        return true;
    const std::string config = dir + "/" + configFileName;
    fs::remove_all(config + ".bak", error);
    if (error) {
        ZLOG_WARN << "Could not remove old config backup";
    }
    fs::rename(config, config + ".bak", error);
    if (error) {
        ZLOG_WARN << "Could not backup config file";
    }
    return true;
}

void ZarvoApplication::writeVersion()
{
    std::string dir;
    if (!Environment::userDataDir(dir))
        return;
    try {
        std::ofstream file;
        file.exceptions(std::ios::badbit);
        file.open(dir + "/version.txt", std::ios::out | std::ios::trunc);
        if (file.is_open())
            file << Version();
    } catch (const std::exception& e) {
        LogHandle& ZARVO_LOG_HANDLE = versionLog; // shadows the file's DEFAULT handle
        ZLOG_ERROR << "Could not write version file: " << e.what();
    }
}

bool ZarvoApplication::initConfig(const std::string& configFileName)
{
    std::string dir;
    Environment::userDataDir(dir);
    const std::string target = dir + "/" + configFileName;
    const std::string packaged = "configuration/" + configFileName;
    std::string base;
    if (!exists(target) && Environment::accessInstance()->getResourceDir(base, packaged)) {
        boost::system::error_code error;
        fs::copy_file(base + "/" + packaged, target, fs::copy_option::fail_if_exists, error);
        // The packaged text holds no secret, but what the user adds may.
        if (!error)
            fs::permissions(target, static_cast<fs::perms>(kPrivateFileMode), error);
    }
    return Configuration::instance->readConfigFile(dir, true, configFileName);
}

bool ZarvoApplication::readConfig(const std::string& dir, const std::string& configFileName)
{
    return Configuration::instance->readConfigFile(dir, false, configFileName);
}

bool ZarvoApplication::initLog(const std::string& logFileName)
{
    std::string dir;
    if (!Environment::userDataDir(dir))
        return false;
    activateSyslog("");
    if (Configuration::instance->disableDiscUsage(false))
        return true;
    LogOutputFile* output = nullptr;
    if (!LogOutputFile::createEx(dir, logFileName, output))
        return false;
    logFile_ = output;
    return true;
}

} // namespace zarvo
