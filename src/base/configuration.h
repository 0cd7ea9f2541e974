// The process-wide settings: 156 typed keys with their defaults, one getter
// per key, and the configuration file that changes them.
//
// Read a key through the store:
//     int workers = zarvo::Configuration::instance->clientPeerWorkers(false);
// The flag asks for the compiled-in default instead of the value in force.
// A key that the file may set can be read for its value in force only after
// `readConfigFile` has located the file; reading it earlier is a fatal error.
// Defaults, and keys the file cannot set, can be read at any time.
//
// Including this header is enough: every including file gets its own
// `ConfigurationInit`, which creates the store before that file's own static
// initialisers run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/configuration_keys.h"

namespace zarvo {

class ConfigurationImpl;

// A line of the configuration file that a rewrite does not carry over.
struct DroppedConfigLine
{
    int number;       // from 1, counting every line
    std::string text; // as the user wrote it
};

// What the last read of the configuration file did that its user may need
// to hear of.
struct ConfigFileRead
{
    // Why the file, which exists, could not be read (its settings are not
    // applied and it is left as it is); empty when it was read or is missing.
    std::string readError;
    // Another start-up kept the data directory locked: the file was read but
    // not rewritten (as it is not when the directory cannot be locked at all,
    // which only the log says).
    bool lockedOut = false;
    // The lines that this read's rewrite dropped; the text read is kept in
    // the previous file (`previousFilePath`).
    std::vector<DroppedConfigLine> dropped;
};

// A key's index: its place in the key table and in the written file.
enum class ConfigKey : int {
#define ZARVO_CONFIG_KEY_INDEX(name, itemClass, type, def, file) name,
    ZARVO_CONFIGURATION_KEYS(ZARVO_CONFIG_KEY_INDEX)
#undef ZARVO_CONFIG_KEY_INDEX
};

#define ZARVO_CONFIG_KEY_COUNT(name, itemClass, type, def, file) +1
constexpr int kConfigKeyCount = 0 ZARVO_CONFIGURATION_KEYS(ZARVO_CONFIG_KEY_COUNT);
#undef ZARVO_CONFIG_KEY_COUNT

class Configuration
{
public:
    // Exists before main (see `ConfigurationInit`); never destroyed.
    static Configuration* instance;

#define ZARVO_CONFIG_GETTER(name, itemClass, type, def, file) type name(bool defaultValue) const;
    ZARVO_CONFIGURATION_KEYS(ZARVO_CONFIG_GETTER)
#undef ZARVO_CONFIG_GETTER

    // The application data name, from which the per-user data directory is made.
    std::string dataDir(bool defaultValue) const;
    // urlScheme + "://".
    std::string protocolPrefix() const;

    // Run-time changes of the portal host parts; urlPortalHost follows them.
    void setUrlPortalHostname(const std::string& hostName);
    void setUrlPortalDomain(const std::string& domain);
    void forceUrlScheme(std::string scheme);
    void forceInstallHtmlDd(const std::string& policy);

    // Applies the file `fileName` (default "zarvo_config.ini") in `dir`, then
    // rewrites it when its content differs from the current settings; a file
    // that exists but cannot be read or written is left as it was. The read
    // and the rewrite hold a lock on `dir`, so that processes starting at
    // once take turns; one that cannot take it in a bounded time reads
    // without rewriting. Only the first call reads unless `force` is set.
    // Always returns true.
    bool readConfigFile(const std::string& dir, bool force, const std::string& fileName);
    bool readDefaultConfigFile();
    // Renders the settings into the located file, unconditionally.
    bool writeConfigFile();
    static std::string defaultConfigFileName();
    // Beside the file, the text that a rewrite replaced when the rewrite
    // dropped lines of the user's: "zarvo_config.ini.prev".
    static std::string previousFilePath(const std::string& filePath);
    // The lines of `previous` whose text, or whose setting, `rewritten` no
    // longer holds: unknown keys, bad values, settings that a later line
    // overrides and comments of the user's. Blank lines, lines of the
    // written layout and settings that `rewritten` applies, in whatever
    // spelling ("true" for "1", a default written commented out), are kept.
    static std::vector<DroppedConfigLine> droppedLines(const std::string& previous, const std::string& rewritten);
    // Applies one "key=value" text as if it were line `lineNumber` of the file.
    bool updateItem(int lineNumber, const std::string& keyValue);
    void updateItems(const std::vector<std::string>& keyValues);

    // The located file's path; empty until `readConfigFile` has run.
    const std::string& filePath() const { return filePath_; }
    const ConfigFileRead& lastRead() const { return lastRead_; }
    ConfigurationImpl& impl() const { return *impl_; }

    // True once the file has been located, respectively read.
    static bool valid();
    static bool readFromFile();
    static void forceDelete();

private:
    friend class ConfigurationInit;
    Configuration();
    ~Configuration();
    std::optional<std::string> applyFile();
    void rewriteWhenChanged(const std::string& content);
    bool keepPrevious(const std::string& content) const;
    void applyLogSettings();

    std::unique_ptr<ConfigurationImpl> impl_;
    std::string filePath_;
    ConfigFileRead lastRead_;
    bool readFromFile_ = false;
};

// Nifty counter: the first one constructed creates `Configuration::instance`.
class ConfigurationInit
{
public:
    ConfigurationInit();
    ~ConfigurationInit();

    static int count_;
};

// Deletes the store when destroyed; nothing defines one by default.
class ConfigurationCleaner
{
public:
    ~ConfigurationCleaner();
};

static ConfigurationInit configurationInit;

} // namespace zarvo
