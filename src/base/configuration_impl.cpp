/*
 * Keeps one item per key and converts the configuration file's text to items and back. updateFrom
 * cuts the text into lines, logs what shownLine lets through and passes each setting to
 * updateFromLine, which finds the key's index and lets its item parse the value. updateTo writes
 * the modifiable items in index order, in a form that updateFrom reads again. droppedLines
 * compares two such texts through two scratch stores, so the live settings stay untouched. The
 * setters and setCheckedVersion take the lock themselves; updateFrom, updateFromLine and updateTo
 * do not, so callers that share the store hold mutex() around them.
 */
#include "base/configuration_impl.h"

#include <algorithm>
#include <exception>
#include <istream>
#include <ostream>
#include <set>
#include <sstream>

#include "base/log.h"
#include "base/version.h"

ZARVO_LOG_MODULE(CONFIG);

namespace zarvo {

namespace {

// The protocol version that a configured version of 0 stands for.
constexpr int kProtocolVersion = 2;

// Every line starts with "##", so updateFrom skips it and settingOf, which removes just one '#',
// finds no setting in it, unlike in a written default "#key=value".
constexpr const char* kLogfileMaxAgeComment =
    "## logfileMaxAge values: 0:none   1:year   2:month  3:day    4:hour\n"
    "##                       5:10-min 6:minute 7:10-sec 8:second\n"
    "## is overriden by a nonzero logfileMaxSize";
constexpr const char* kDeviceDriverInstallationComment =
    "## deviceDriverInstallation values: automatic (default), always, never, force-default";
constexpr const char* kClientProxyFallbackOverrideComment =
    "## clientProxyFallbackOverride values: 0: no override, >0: force http proxy, <0: disable http proxy";

// Values written after a changed key start in this column.
constexpr std::size_t kChangedValueWidth = 49;

const std::string kSeparator = "#" + std::string(63, '-');

// The version line has to stay last: droppedLines takes the last line of this text as the prefix
// by which it recognises a header written by another version.
constexpr const char* kHeader =
    "# Lines starting with '#' are treated as comments.\n"
    "# The last '#' and the rest of the keyValue is treated as a comment.\n"
    "#\n"
    "# WARNING:\n"
    "#   - This file is read and then overwritten by the program.\n"
    "#   - Values defined by you will be retained in the file\n"
    "#     only if the value is still in use.\n"
    "#   - When relevant, the default value is added as a comment.\n"
    "#\n"
    "# ADVICE: Changing values from default to special value\n"
    "#   - Write the new value after '='.\n"
    "#   - Remove the '#' in front of the keyValue.\n"
    "\n"
    "# This configuration file was written by program version ";

// Default is deduced from the table's entry. A string literal arrives as const char*, which is
// what selects the ConfigUrlStr specialization below with its additional constructor argument.
template <class Item, class Default>
std::unique_ptr<ConfigItem> makeItem(Default defaultValue, bool modifiable)
{
    return std::make_unique<Item>(defaultValue, modifiable);
}

// No key of the table takes its host from urlDownloadHost.
template <>
std::unique_ptr<ConfigItem> makeItem<ConfigUrlStr, const char*>(const char* defaultPath, bool modifiable)
{
    return std::make_unique<ConfigUrlStr>(defaultPath, false, modifiable);
}

// A line of the log without the header of a log statement.
void logUntagged(const std::string& text)
{
    Log().getEntry() << text;
}

// logUntagged makes no level test of its own, so callers with trace text ask here first, which
// also spares building the text.
bool isTraceEnabled()
{
    return ZARVO_LOG_HANDLE.enabledRecord(LogMask::trace) != nullptr;
}

// The next line without its end: "\n", or "\r\n" as editors on Windows
// write it; a carriage return before the end belongs to neither key nor value.
bool readLine(std::istream& in, std::string& line)
{
    if (!std::getline(in, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// A newline at the end adds no empty line: "a\n" gives one line and empty text none. Positions
// match the numbers that updateFrom counts.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; readLine(in, line);)
        lines.push_back(line);
    return lines;
}

// "key=value" with both trimmed and the comment cut off, as reading the line
// would apply it; a written default ("#key=value") counts as its setting
// when `commentedOut` is allowed. Empty for anything that sets nothing.
std::string settingOf(std::string line, bool commentedOut)
{
    line = ConfigurationImpl::trimSpaces(line);
    if (!line.empty() && line[0] == '#') {
        if (!commentedOut)
            return {};
        line.erase(0, 1);
    }
    // The last '#' starts the comment, as in updateFrom: "key=a#b # note" gives "key=a#b", but
    // "key=a#b" alone gives "key=a".
    const auto comment = line.rfind('#');
    if (comment != std::string::npos)
        line = ConfigurationImpl::trimSpaces(line.substr(0, comment));
    const auto equals = line.find('=');
    // Catches a line such as "## key=1 # note": one '#' was removed and the last one cut off, yet
    // the rest, "# key=1", is still a comment.
    if (equals == std::string::npos || line.empty() || line[0] == '#')
        return {};
    return ConfigurationImpl::trimSpaces(line.substr(0, equals)) + "=" +
           ConfigurationImpl::trimSpaces(line.substr(equals + 1));
}

// The one key of the table whose value is a secret.
bool holdsSecret(int index)
{
    return index == static_cast<int>(ConfigKey::gspMasterSecretKey);
}

// What the log shows of a key's value: a secret only as set.
std::string shownValue(int index, const std::string& value)
{
    return holdsSecret(index) && !value.empty() ? "(set)" : value;
}

} // namespace

// Generated from the same key list as ConfigKey and items_, so one index fits all three. indexOf
// stops before the closing null, which must not be compared with a std::string.
const char* const ConfigurationImpl::keyName_[kConfigKeyCount + 1] = {
#define ZARVO_CONFIG_KEY_NAME(name, itemClass, type, def, file) #name,
    ZARVO_CONFIGURATION_KEYS(ZARVO_CONFIG_KEY_NAME)
#undef ZARVO_CONFIG_KEY_NAME
        nullptr};

ConfigurationImpl::ConfigurationImpl()
    : items_{
#define ZARVO_CONFIG_MAKE_ITEM(name, itemClass, type, def, file) makeItem<itemClass>(def, file),
          ZARVO_CONFIGURATION_KEYS(ZARVO_CONFIG_MAKE_ITEM)
#undef ZARVO_CONFIG_MAKE_ITEM
      }
{
    // urlPortalHost is derived from two other items, so it can be filled only once the items
    // exist; true takes the defaults of both parts.
    setHosts(true);
    attachComments();
}

void ConfigurationImpl::attachComments()
{
    std::ostringstream protocolComment;
    protocolComment << "## protocolInitiatorVersion: use 0 to get the default (" << kProtocolVersion << ")\n"
                    << "## protocolResponderVersion: use 0 to accept versions in [" << kProtocolVersion << "-"
                    << kProtocolVersion << "]";
    // Held in a member so that the pointer passed below stays valid after this method returns.
    protocolVersionComment_ = protocolComment.str();

    item(ConfigKey::logfileMaxAge).setComment(kLogfileMaxAgeComment);
    item(ConfigKey::deviceDriverInstallation).setComment(kDeviceDriverInstallationComment);
    item(ConfigKey::clientProxyFallbackOverride).setComment(kClientProxyFallbackOverrideComment);
    item(ConfigKey::protocolResponderVersion).setComment(protocolVersionComment_.c_str());
}

std::string ConfigurationImpl::trimSpaces(const std::string& text)
{
    const auto first = text.find_first_not_of(' ');
    // Without this test, text of spaces alone would reach substr with npos as its start, which
    // throws.
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

int ConfigurationImpl::indexOf(const std::string& name)
{
    for (int index = 0; index < kConfigKeyCount; ++index) {
        if (name == keyName_[index])
            return index;
    }
    return -1;
}

void ConfigurationImpl::setHosts(bool defaultValue)
{
    const std::string host = itemAs<ConfigString>(ConfigKey::urlPortalHostName).toString(defaultValue) + "." +
                             itemAs<ConfigString>(ConfigKey::urlPortalDomain).toString(defaultValue);
    item(ConfigKey::urlPortalHost).setFromString(host);
}

// The part and the derived urlPortalHost change under one lock, so a reader that holds the lock
// never sees a new part with the old host.
void ConfigurationImpl::setUrlPortalHostname(const std::string& hostName)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    item(ConfigKey::urlPortalHostName).setFromString(hostName);
    setHosts(false);
}

void ConfigurationImpl::setUrlPortalDomain(const std::string& domain)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    item(ConfigKey::urlPortalDomain).setFromString(domain);
    setHosts(false);
}

void ConfigurationImpl::forceZarvoUrlScheme(std::string scheme)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    item(ConfigKey::urlScheme).setFromString(scheme);
}

void ConfigurationImpl::forceInstallHtmlDd(const std::string& policy)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    item(ConfigKey::deviceDriverInstallation).setFromString(policy);
}

bool ConfigurationImpl::updateFrom(std::istream& in)
{
    std::string line;
    for (int lineNumber = 1; readLine(in, line); ++lineNumber) {
        line = trimSpaces(line);
        if (line.empty())
            continue;
        // Logged before comments are skipped, so that the names of commented-out keys reach the
        // log too.
        const std::string shown = shownLine(line);
        if (!shown.empty())
            logUntagged(shown);
        if (line[0] == '#')
            continue;
        const auto comment = line.rfind('#');
        if (comment != std::string::npos)
            line = trimSpaces(line.substr(0, comment));
        // The result is ignored on purpose of the loop's contract: a bad line is logged and the
        // lines after it still apply.
        updateFromLine(lineNumber, line);
    }
    return true;
}

std::string ConfigurationImpl::shownLine(const std::string& line)
{
    const std::string setting = settingOf(line, true);
    if (setting.empty())
        return {};
    const std::string key = setting.substr(0, setting.find('='));
    if (line[0] == '#')
        return "#" + key;
    const int index = indexOf(key);
    if (index < 0)
        return key;
    return key + "=" + shownValue(index, setting.substr(key.size() + 1));
}

bool ConfigurationImpl::updateFromLine(int lineNumber, const std::string& line)
{
    // The first '=' separates key and value, so "key=a=b" sets the value "a=b".
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
        ZLOG_ERROR << "No '=' found in keyValue/item " << lineNumber;
        return false;
    }
    const std::string key = trimSpaces(line.substr(0, equals));
    std::string value = trimSpaces(line.substr(equals + 1));

    const int index = indexOf(key);
    if (index < 0) {
        ZLOG_ERROR << "Line/item " << lineNumber << ": Key " << key << " is invalid";
        return false;
    }
    ConfigItem& target = *items_[index];
    // updateTo leaves out the same keys, so a line that names one is refused here and does not
    // come back in a rewritten file.
    if (!target.modifiable()) {
        ZLOG_ERROR << "Line/item " << lineNumber << ": Key " << key << " is NOT modifyable";
        return false;
    }
    // Copied before the call because `value` is passed to be changed: the last branch below prints
    // it as the default.
    const std::string given = value;
    // Only 0 rejects the value. 1 and the other results both count as applied and differ just in
    // the trace, where the others also show the default.
    switch (target.updateWithString(value)) {
    case 0:
        ZLOG_ERROR << "Line/item " << lineNumber << ": Key " << key << " has an invalid value '"
                   << shownValue(index, value) << "'";
        return false;
    case 1:
        if (isTraceEnabled())
            logUntagged("Configuration   " + key + " = " + shownValue(index, given));
        return true;
    default:
        if (isTraceEnabled())
            logUntagged("Configuration * " + key + " = " + shownValue(index, target.asSaveString(false)) +
                        " (default: " + shownValue(index, value) + ")");
        return true;
    }
}

bool ConfigurationImpl::updateTo(std::ostream& out) const
{
    try {
        out << kSeparator << '\n' << kHeader << Version() << '\n' << kSeparator << '\n';
        for (int index = 0; index < kConfigKeyCount; ++index) {
            const ConfigItem& keyItem = *items_[index];
            if (!keyItem.modifiable())
                continue;
            // A default is written commented out, so reading the file back does not set the key
            // and it goes on following the compiled-in default.
            if (keyItem.isDefault()) {
                out << '#' << keyName_[index] << '=' << keyItem.asSaveString(false) << '\n';
            } else {
                std::string assignment = std::string(keyName_[index]) + "=" + keyItem.asSaveString(false);
                // Pads short assignments so that the "# default:" notes line up; longer ones are
                // not cut. The padding does no harm on reading, since the value is trimmed after
                // the comment is removed.
                if (assignment.size() < kChangedValueWidth)
                    assignment.resize(kChangedValueWidth, ' ');
                out << assignment << " # default: " << keyItem.asSaveString(true) << '\n';
            }
            if (keyItem.comment())
                out << keyItem.comment() << '\n';
        }
        out << kSeparator << '\n';
        return true;
    } catch (const std::exception&) {
        // Lines written before the exception remain in `out`; false tells the caller that the text
        // is incomplete.
        ZLOG_WARN << "Error building the configuration file";
        return false;
    }
}

// Sets the key of a "key=value" setting (as `settingOf` gives it) without a
// word to the log; false when the key is no modifiable one or the value
// does not parse.
bool ConfigurationImpl::applySilently(const std::string& setting)
{
    const auto equals = setting.find('=');
    const int index = indexOf(setting.substr(0, equals));
    return index >= 0 && items_[index]->modifiable() && items_[index]->setFromString(setting.substr(equals + 1));
}

std::vector<DroppedConfigLine> ConfigurationImpl::droppedLines(const std::string& previous,
                                                               const std::string& rewritten)
{
    std::set<std::string> keptTexts;
    // A fresh store already has the defaults, so applying just the active lines of `rewritten`
    // gives the settings it stands for; its "#key=value" lines need no handling.
    ConfigurationImpl inForce;
    for (const std::string& line : linesOf(rewritten)) {
        keptTexts.insert(trimSpaces(line));
        const std::string setting = settingOf(line, false);
        if (!setting.empty())
            inForce.applySilently(setting);
    }
    // Another version's header line is the program's, not the user's.
    const std::string versionLine = trimSpaces(linesOf(kHeader).back());
    ConfigurationImpl probe;
    std::vector<DroppedConfigLine> dropped;
    int number = 0;
    for (const std::string& line : linesOf(previous)) {
        ++number;
        const std::string text = trimSpaces(line);
        // Both sides are trimmed, so a difference in outer spaces alone does not count as a
        // dropped line.
        if (text.empty() || keptTexts.count(text) || text.rfind(versionLine, 0) == 0)
            continue;
        const std::string setting = settingOf(line, false);
        // Comments, lines without '=', unknown or unmodifiable keys and values that do not parse
        // all end here, and are reported as the user wrote them.
        if (setting.empty() || !probe.applySilently(setting)) {
            dropped.push_back({number, line});
            continue;
        }
        // applySilently succeeded, so indexOf finds the key and the cast cannot receive -1.
        const ConfigKey key = static_cast<ConfigKey>(indexOf(setting.substr(0, setting.find('='))));
        // Compares saved forms, not spellings. If `previous` has "key=1" and then "key=2" and
        // `rewritten` has "key=2", the first line is dropped because 1 differs from 2, while the
        // second is kept.
        if (probe.item(key).asSaveString(false) != inForce.item(key).asSaveString(false))
            dropped.push_back({number, line});
    }
    return dropped;
}

// Works on the `value` passed in and does not read the item. 0 stays, as it asks for the default,
// and 2 stays; 1 or 3 is logged and the item set to 2.
void ConfigurationImpl::setCheckedVersion(ConfigKey key, const char* name, int value)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (value == 0 || value == kProtocolVersion)
        return;
    ZLOG_WARN << name << " changed from " << value << " to " << kProtocolVersion;
    item(key).setFromString(std::to_string(kProtocolVersion));
}

} // namespace zarvo
