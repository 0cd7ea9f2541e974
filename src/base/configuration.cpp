#include "base/configuration.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/configuration_impl.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/replace_file.h"

ZARVO_LOG_MODULE(CONFIG);

namespace zarvo {

Configuration* Configuration::instance = nullptr;
int ConfigurationInit::count_ = 0;

namespace {

constexpr const char* kDefaultFileName = "zarvo_config.ini";
constexpr const char* kApplicationDataName = "Zarvo";

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

bool existsAnything(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// The absolute path in double quotes, '"' and '&' escaped by '&'.
std::string quotedCanonicalPath(const std::string& path)
{
    boost::system::error_code error;
    const boost::filesystem::path resolved = boost::filesystem::canonical(path, error);
    std::string quoted = "\"";
    for (char c : error ? path : resolved.string()) {
        if (c == '"' || c == '&')
            quoted += '&';
        quoted += c;
    }
    return quoted + "\"";
}

// The file's content, or what could be read of it; empty when it cannot be
// opened. A path that names a directory throws while reading.
std::string readWholeFile(const std::string& path)
{
    std::string content;
    try {
        std::ifstream in(path, std::ios::binary);
        for (std::istreambuf_iterator<char> it(in), end; it != end; ++it)
            content += *it;
    } catch (const std::exception&) {
        ZLOG_ERROR << "Error reading the configuration file: " << path;
    }
    return content;
}

std::vector<std::string> splitAtWhiteSpace(const std::string& text)
{
    std::istringstream in(text);
    return std::vector<std::string>(std::istream_iterator<std::string>(in), std::istream_iterator<std::string>());
}

} // namespace

Configuration::Configuration() : impl_(std::make_unique<ConfigurationImpl>()) {}

Configuration::~Configuration() = default;

#define ZARVO_CONFIG_GETTER(name, itemClass, type, def, file)                                     \
    type Configuration::name(bool defaultValue) const                                             \
    {                                                                                             \
        std::lock_guard<std::recursive_mutex> lock(impl_->mutex());                               \
        return impl_->itemAs<itemClass>(ConfigKey::name).getValue(defaultValue);                  \
    }
ZARVO_CONFIGURATION_KEYS(ZARVO_CONFIG_GETTER)
#undef ZARVO_CONFIG_GETTER

std::string Configuration::dataDir(bool) const { return kApplicationDataName; }

std::string Configuration::protocolPrefix() const { return urlScheme(false) + "://"; }

void Configuration::setUrlPortalHostname(const std::string& hostName) { impl_->setUrlPortalHostname(hostName); }

void Configuration::setUrlPortalDomain(const std::string& domain) { impl_->setUrlPortalDomain(domain); }

void Configuration::forceUrlScheme(std::string scheme) { impl_->forceZarvoUrlScheme(std::move(scheme)); }

void Configuration::forceInstallHtmlDd(const std::string& policy) { impl_->forceInstallHtmlDd(policy); }

bool Configuration::valid() { return instance && !instance->filePath_.empty(); }

bool Configuration::readFromFile() { return instance && instance->readFromFile_; }

void Configuration::forceDelete()
{
    delete instance;
    instance = nullptr;
}

std::string Configuration::defaultConfigFileName() { return kDefaultFileName; }

std::string Configuration::previousFilePath(const std::string& filePath) { return filePath + ".prev"; }

std::vector<DroppedConfigLine> Configuration::droppedLines(const std::string& previous, const std::string& rewritten)
{
    return ConfigurationImpl::droppedLines(previous, rewritten);
}

bool Configuration::readConfigFile(const std::string& dir, bool force, const std::string& fileName)
{
    static bool done = false;
    if (!force && done) {
        ZLOG_INFO << "Reading Config file from " << dir << " ignored - already read: " << filePath_;
        return true;
    }
    done = true;
    filePath_ = joinPath(dir, fileName.empty() ? kDefaultFileName : fileName);

    bool readable = true;
    if (existsAnything(filePath_)) {
        ZLOG_INFO << "Configuration: " << quotedCanonicalPath(filePath_);
        std::ifstream in(filePath_, std::ios::binary);
        // A file that cannot be read would lose its user's lines if the
        // rendering of the defaults replaced it.
        readable = in.is_open();
        if (!readable)
            ZLOG_ERROR << "Error reading the configuration file: " << filePath_;
        impl_->updateFrom(in);
        impl_->setHosts(false);
    } else {
        ZLOG_WARN << "The configuration file: " << filePath_ << " doesn't exist";
    }

    if (readable)
        rewriteWhenChanged();
    applyLogSettings();
    impl_->setCheckedVersion(ConfigKey::protocolInitiatorVersion, "protocolInitiatorVersion",
                             protocolInitiatorVersion(false));
    impl_->setCheckedVersion(ConfigKey::protocolResponderVersion, "protocolResponderVersion",
                             protocolResponderVersion(false));
    readFromFile_ = true;
    return true;
}

void Configuration::rewriteWhenChanged()
{
    std::ostringstream rendering;
    if (!impl_->updateTo(rendering))
        return;
    const std::string content = readWholeFile(filePath_);
    if (content == rendering.str())
        return;
    if (disableDiscUsage(false)) {
        ZLOG_INFO << "Writing updated configuration file disabled (by configuration)";
        return;
    }
    if (content.empty()) {
        ZLOG_WARN << "Creating new configuration file: " << filePath_;
    } else {
        keepPreviousWhenLinesDrop(content, rendering.str());
    }
    if (!replaceFileCreatingWithMode(filePath_, rendering.str(), kPrivateFileMode)) {
        ZLOG_ERROR << "Error writing the configuration file: " << filePath_;
    }
}

// The rewrite renders only settings: what else the user wrote would be lost
// without a word, so the old text stays beside the file.
void Configuration::keepPreviousWhenLinesDrop(const std::string& content, const std::string& rendering) const
{
    if (droppedLines(content, rendering).empty())
        return;
    const std::string previous = previousFilePath(filePath_);
    if (!replaceFileCreatingWithMode(previous, content, kPrivateFileMode))
        ZLOG_ERROR << "Could not keep the previous configuration file as " << previous << ": " << std::strerror(errno);
    else
        ZLOG_WARN << "The rewrite drops lines of the configuration file; its previous text is in " << previous;
}

void Configuration::applyLogSettings()
{
    for (std::string word : splitAtWhiteSpace(logSetting(false))) {
        if (word.compare(0, 2, "-l") == 0)
            word.erase(0, 2);
        word = ConfigurationImpl::trimSpaces(word);
        if (!word.empty())
            Log::enableString(word, __FILE__, __LINE__);
    }
    if (logUnbuffered(false))
        ZARVO_LOG_HANDLE.useUnbufferedLog();
}

bool Configuration::readDefaultConfigFile()
{
    std::string dir;
    Environment::userDataDir(dir);
    return readConfigFile(dir, false, "");
}

bool Configuration::writeConfigFile()
{
    if (!valid()) {
        ZLOG_ERROR << "Can't write the configuration file: " << filePath_;
        return false;
    }
    std::ostringstream rendering;
    if (!impl_->updateTo(rendering))
        return false;
    if (!replaceFileCreatingWithMode(filePath_, rendering.str(), kPrivateFileMode)) {
        ZLOG_ERROR << "Error writing the configuration file: " << filePath_;
        return false;
    }
    return true;
}

bool Configuration::updateItem(int lineNumber, const std::string& keyValue)
{
    return impl_->updateFromLine(lineNumber, keyValue);
}

void Configuration::updateItems(const std::vector<std::string>& keyValues)
{
    int lineNumber = 1;
    for (const std::string& keyValue : keyValues)
        impl_->updateFromLine(lineNumber++, keyValue);
}

ConfigurationInit::ConfigurationInit()
{
    if (count_++ == 0)
        Configuration::instance = new Configuration();
}

ConfigurationInit::~ConfigurationInit() { --count_; }

ConfigurationCleaner::~ConfigurationCleaner() { Configuration::forceDelete(); }

} // namespace zarvo
