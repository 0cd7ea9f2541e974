/*
 * Finds and prints what a user must mend before or after the library starts. One check runs on the
 * data directory path alone and returns its message as text. The reports write to standard error
 * and read the state the shared Configuration instance holds about its file, so they need that
 * instance to have read the file first. They stay silent when there is no file path or nothing to
 * tell.
 */
#include "app/quennic/setup_checks.h"

#include "base/configuration.h"
#include "base/environment_unix.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace zarvo {
namespace quennic {

namespace {

namespace fs = std::filesystem;

const char* const kPlaceholderDomain = ".invalid";

std::string defaultDataDirectory()
{
    return UnixEnvironment::homeDataDir(Configuration::instance->dataDir(false));
}

// The first path from `path` up to the root that exists, when it is not a
// directory (the data directory could not be made there); else empty.
std::string fileInTheWay(const std::string& path)
{
    std::error_code error;
    // Walks upward from the deepest part. With /a/b/c where /a/b is a regular file, c is not
    // found, then /a/b exists and is no directory, so /a/b is returned. An existing directory ends
    // the walk with an empty result.
    for (fs::path at = fs::absolute(path, error); !error && !at.empty(); at = at.parent_path()) {
        const fs::file_status status = fs::status(at, error);
        if (fs::exists(status))
            return fs::is_directory(status) ? std::string() : at.string();
        // A missing path also sets the error code, which the loop condition would take as a reason
        // to stop before its parents are looked at.
        error.clear();
        // The parent of the root is the root itself, so without this break the loop would not end.
        if (at == at.root_path())
            break;
    }
    return {};
}

struct Deployment
{
    DeploymentKey key;
    const char* name;
    // Pointer to the getter, so one loop can read every key through the same call.
    std::string (Configuration::*value)(bool) const;
    const char* what;
};

const Deployment kDeployments[] = {
    {DeploymentKey::stunServer, "stunServerDNS", &Configuration::stunServerDNS, "your STUN server's host name"},
    {DeploymentKey::controller, "controllerHostName", &Configuration::controllerHostName,
     "your controller's host name"},
    {DeploymentKey::portal, "urlPortalDomain", &Configuration::urlPortalDomain, "your portal's domain"},
};

bool isPlaceholder(const std::string& value)
{
    const std::string suffix = kPlaceholderDomain;
    // The size test comes first because the subtraction would wrap for a shorter value. For
    // "stun.invalid", 12 characters less 8 starts the comparison at index 4.
    return value.size() >= suffix.size() && value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::optional<std::string> dataDirectoryProblem(const std::string& homedir)
{
    // Only an unset HOME is caught here; one set to an empty string goes on to the path check. A
    // given homedir makes HOME irrelevant.
    if (homedir.empty() && !std::getenv("HOME"))
        return std::string("quennic_app: HOME is not set, so there is no default data directory; "
                           "name one with --homedir");
    const std::string directory = homedir.empty() ? defaultDataDirectory() : homedir;
    const std::string blocker = fileInTheWay(directory);
    if (blocker.empty())
        return std::nullopt;
    const std::string subject = homedir.empty() ? "data directory " : "--homedir ";
    return "quennic_app: " + subject + directory + ": " + blocker + " is not a directory";
}

void reportConfigurationFile()
{
    const std::string& file = Configuration::instance->filePath();
    if (file.empty())
        return;
    const ConfigFileRead& read = Configuration::instance->lastRead();
    // The three findings are tested independently, so one read can print several of them.
    if (!read.readError.empty())
        std::cerr << "quennic_app: could not read " << file << ": " << read.readError
                  << "; its settings are not applied and it is left as it is" << std::endl;
    if (read.lockedOut)
        std::cerr << "quennic_app: another start-up kept " << fs::path(file).parent_path().string()
                  << " locked; " << file << " was read but not rewritten" << std::endl;
    const std::string previous = Configuration::previousFilePath(file);
    for (const DroppedConfigLine& line : read.dropped)
        std::cerr << "quennic_app: " << file << " line " << line.number << " was dropped by the rewrite: \""
                  << line.text << "\" (the previous file is " << previous << ")" << std::endl;
}

void reportMissingGuestProfile()
{
    const std::string& configFile = Configuration::instance->filePath();
    if (configFile.empty())
        return;
    const std::string dataDir = fs::path(configFile).parent_path().string();
    std::cerr << "quennic_app: " << dataDir << " holds no guest profile; install the built-in one with "
              << "--homedir " << dataDir << " --install-static-resources " << dataDir
              << " (scripts/run.sh does so itself)" << std::endl;
}

void reportPlaceholders(const std::vector<DeploymentKey>& keys)
{
    // A file that was not read may well set the key.
    if (!Configuration::readFromFile() || !Configuration::instance->lastRead().readError.empty())
        return;
    // Goes by the table and not by keys: lines come out in table order, and a key listed twice is
    // reported once.
    for (const Deployment& deployment : kDeployments) {
        if (std::find(keys.begin(), keys.end(), deployment.key) == keys.end())
            continue;
        const std::string value = (Configuration::instance->*deployment.value)(false);
        if (isPlaceholder(value))
            std::cerr << "quennic_app: " << deployment.name << " is still the placeholder " << value << "; set "
                      << deployment.name << "=<" << deployment.what << "> in " << Configuration::instance->filePath()
                      << std::endl;
    }
}

} // namespace quennic
} // namespace zarvo
