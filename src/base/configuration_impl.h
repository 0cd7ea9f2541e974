// The items behind `Configuration`: one per key, in key order, guarded by
// the configuration lock; and the reading and writing of the file's text.
#pragma once

#include <array>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "base/config_item.h"
#include "base/configuration.h"

namespace zarvo {

class ConfigurationImpl
{
public:
    // The key names in index order, then a null entry.
    static const char* const keyName_[kConfigKeyCount + 1];

    ConfigurationImpl();
    ConfigurationImpl(const ConfigurationImpl&) = delete;
    ConfigurationImpl& operator=(const ConfigurationImpl&) = delete;

    // Recursive: a URL item reads other keys while the lock is held.
    std::recursive_mutex& mutex() const { return mutex_; }
    ConfigItem& item(ConfigKey key) const { return *items_[static_cast<int>(key)]; }
    template <class Item>
    const Item& itemAs(ConfigKey key) const
    {
        return static_cast<const Item&>(item(key));
    }
    // The key's index, or -1 for a name that is not a key.
    static int indexOf(const std::string& name);
    // Removes leading and trailing space characters (only ' ').
    static std::string trimSpaces(const std::string& text);
    // Configuration::droppedLines.
    static std::vector<DroppedConfigLine> droppedLines(const std::string& previous, const std::string& rewritten);

    // urlPortalHost = urlPortalHostName + "." + urlPortalDomain. The caller
    // holds the lock or runs before other threads exist.
    void setHosts(bool defaultValue);
    void setUrlPortalHostname(const std::string& hostName);
    void setUrlPortalDomain(const std::string& domain);
    void forceZarvoUrlScheme(std::string scheme);
    void forceInstallHtmlDd(const std::string& policy);

    // What the log copies of a trimmed, non-empty line of the file: a key
    // with its value (a secret only as "(set)"), of a comment or an unknown
    // key only the key (a commented-out or misspelt secret is a secret
    // still); empty for a line that names no key.
    static std::string shownLine(const std::string& line);
    // Applies every line of a file's text; always true.
    bool updateFrom(std::istream& in);
    // Applies one "key=value" line that is not a comment; true when it set
    // or confirmed the key's value. Bad lines are logged with `lineNumber`.
    bool updateFromLine(int lineNumber, const std::string& line);
    // Writes the file's text for the current settings.
    bool updateTo(std::ostream& out) const;
    // A protocol version other than 0 and 2 is replaced by 2.
    void setCheckedVersion(ConfigKey key, const char* name, int value);

private:
    void attachComments();
    bool applySilently(const std::string& setting);

    mutable std::recursive_mutex mutex_;
    std::array<std::unique_ptr<ConfigItem>, kConfigKeyCount> items_;
    std::string protocolVersionComment_;
};

} // namespace zarvo
