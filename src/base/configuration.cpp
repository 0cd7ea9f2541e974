/*
 * Owns the process's one Configuration: it creates and deletes it, fills it from the file and
 * writes the file back. ConfigurationInit must have created the instance before anything is read.
 * readConfigFile fixes the path, takes the directory lock, applies the file over the defaults and
 * rewrites it if the rendered settings differ, then applies the log settings and checks the
 * protocol versions. The values themselves live in ConfigurationImpl, and the generated getters
 * read them under its mutex.
 */
#include "base/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>

#include "base/configuration_impl.h"
#include "base/directory_lock.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/replace_file.h"

ZARVO_LOG_MODULE(CONFIG);

namespace zarvo {

// Null until the first ConfigurationInit and again after forceDelete.
Configuration* Configuration::instance = nullptr;
int ConfigurationInit::count_ = 0;

namespace {

constexpr const char* kDefaultFileName = "zarvo_config.ini";
constexpr const char* kApplicationDataName = "Zarvo";

// Another start-up holds the data directory for as long as it reads,
// compares and rewrites the file: milliseconds, a few of them in a row when
// several start at once. Two seconds are far more than that; a holder that
// takes longer hangs, and the start goes on without the rewrite.
constexpr int kLockTries = 100;
// 100 tries 20 ms apart make up the two seconds.
constexpr std::chrono::milliseconds kLockRetryPause{20};

// An empty dir gives the bare name, relative to the working directory. "/data" and "/data/" both
// give "/data/name".
std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// True for whatever has this name, a directory included, which then fails on reading and is not
// taken for a missing file. stat follows links, so a link to nothing counts as absent.
bool existsAnything(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// The absolute path in double quotes, '"' and '&' escaped by '&'.
std::string quotedCanonicalPath(const std::string& path)
{
    // With an error code canonical does not throw; if it fails, the path is quoted as given.
    boost::system::error_code error;
    const boost::filesystem::path resolved = boost::filesystem::canonical(path, error);
    std::string quoted = "\"";
    for (char c : error ? path : resolved.string()) {
        // The path a&b"c comes out as "a&&b&"c".
        if (c == '"' || c == '&')
            quoted += '&';
        quoted += c;
    }
    return quoted + "\"";
}

// A file's whole text, or why it could not be read (an errno value). Opened
// without blocking, so that a FIFO in its place cannot hang the start.
struct FileText
{
    std::string text;
    int error = 0;
};

FileText readWholeFile(const std::string& path)
{
    FileText file;
    // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        file.error = errno;
        return file;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrives; that is no error, so it tries
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        // Text read before the error stays in file.text, so callers must test error first.
        if (n < 0)
            file.error = errno;
        if (n <= 0)
            break;
        file.text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return file;
}

std::vector<std::string> splitAtWhiteSpace(const std::string& text)
{
    std::istringstream in(text);
    return std::vector<std::string>(std::istream_iterator<std::string>(in), std::istream_iterator<std::string>());
}

} // namespace

Configuration::Configuration() : impl_(std::make_unique<ConfigurationImpl>()) {}

// Defined here because unique_ptr can delete ConfigurationImpl only where the type is complete.
Configuration::~Configuration() = default;

// Defines one getter for each key. itemAs must name the exact item class, since getValue is not
// virtual: through ConfigUrlStr it composes the URL, through its base it would return the bare
// path. The mutex is recursive because ConfigUrlStr::getValue calls back into Configuration while
// the lock is held.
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

// Says that the path is known, not that the file exists or was read. ConfigItem::enforceReadable
// relies on this.
bool Configuration::valid() { return instance && !instance->filePath_.empty(); }

// True once readConfigFile has run to its end, also when the file was missing or unreadable.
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
    // Static, so it counts for the whole process and not for one object. A second call without
    // force changes nothing and still returns true.
    static bool done = false;
    if (!force && done) {
        ZLOG_INFO << "Reading Config file from " << dir << " ignored - already read: " << filePath_;
        return true;
    }
    done = true;
    // Must come before any getter call below: while filePath_ is empty, reading the current value
    // of an item the file may set ends the process.
    filePath_ = joinPath(dir, fileName.empty() ? kDefaultFileName : fileName);
    // Clears the report of an earlier read, so that a forced one does not show old dropped lines
    // or errors.
    lastRead_ = {};

    {
        // Starts at once on one data directory take turns, so that each
        // compares with what the one before it wrote and keeps that text.
        const DirectoryLock turn(dir.empty() ? "." : dir, kLockTries, kLockRetryPause);
        if (!turn.held()) {
            // EWOULDBLOCK means that another holder kept the lock through all tries; other errors
            // mean that locking itself failed.
            lastRead_.lockedOut = turn.error() == EWOULDBLOCK;
            ZLOG_WARN << "Could not lock the data directory " << dir << " (" << std::strerror(turn.error())
                      << "): the configuration file is read, not rewritten";
        }
        const std::optional<std::string> content = applyFile();
        // Without the lock another start may be writing, so the file is applied but left as it is.
        // An empty text still counts as content here; only nullopt, a failed read, prevents the
        // rewrite.
        if (content && turn.held())
            rewriteWhenChanged(*content);
    }
    applyLogSettings();
    // The versions in force, from the file or the defaults, go through the check after the
    // rewrite, so whatever it changes is not in the text written above.
    impl_->setCheckedVersion(ConfigKey::protocolInitiatorVersion, "protocolInitiatorVersion",
                             protocolInitiatorVersion(false));
    impl_->setCheckedVersion(ConfigKey::protocolResponderVersion, "protocolResponderVersion",
                             protocolResponderVersion(false));
    readFromFile_ = true;
    return true;
}

// The one read of the file: what is applied is what the rewrite compares
// with and keeps. Nothing when a file that exists could not be read, which
// a rewrite would lose.
std::optional<std::string> Configuration::applyFile()
{
    if (!existsAnything(filePath_)) {
        ZLOG_WARN << "The configuration file: " << filePath_ << " doesn't exist";
        // A missing file counts as empty text, which differs from any rendering with content, so
        // rewriteWhenChanged creates it.
        return std::string();
    }
    ZLOG_INFO << "Configuration: " << quotedCanonicalPath(filePath_);
    const FileText file = readWholeFile(filePath_);
    if (file.error) {
        lastRead_.readError = std::strerror(file.error);
        ZLOG_ERROR << "Error reading the configuration file: " << filePath_;
        ZLOG_ERROR << "The configuration file is neither applied nor rewritten: " << lastRead_.readError;
        return std::nullopt;
    }
    std::istringstream in(file.text);
    impl_->updateFrom(in);
    impl_->setHosts(false);
    return file.text;
}

void Configuration::rewriteWhenChanged(const std::string& content)
{
    // Renders into memory first, so a rendering that fails leaves the file on disk untouched.
    std::ostringstream rendering;
    if (!impl_->updateTo(rendering))
        return;
    if (content == rendering.str())
        return;
    // Comes before any write, so it also stops the creation of a missing file and of the copy
    // beside it.
    if (disableDiscUsage(false)) {
        ZLOG_INFO << "Writing updated configuration file disabled (by configuration)";
        return;
    }
    if (content.empty())
        ZLOG_WARN << "Creating new configuration file: " << filePath_;
    // The old text is kept only when lines would be lost, and before the file is replaced, so it
    // exists in at least one of the two files at each moment.
    const std::vector<DroppedConfigLine> dropped = droppedLines(content, rendering.str());
    if (!dropped.empty() && !keepPrevious(content))
        return;
    if (!replaceFileCreatingWithMode(filePath_, rendering.str(), kPrivateFileMode)) {
        ZLOG_ERROR << "Error writing the configuration file: " << filePath_;
        return;
    }
    // Set only after the write succeeded, so lastRead_ never reports lines as dropped that are
    // still in the file.
    lastRead_.dropped = dropped;
}

// The rewrite renders only settings: what else the user wrote would be lost
// without a word, so the text read stays beside the file. When it cannot,
// the file is not rewritten.
bool Configuration::keepPrevious(const std::string& content) const
{
    // The name is fixed, so each rewrite that drops lines replaces the copy kept by the one
    // before.
    const std::string previous = previousFilePath(filePath_);
    if (!replaceFileCreatingWithMode(previous, content, kPrivateFileMode)) {
        ZLOG_ERROR << "Could not keep the previous configuration file as " << previous << ": " << std::strerror(errno)
                   << "; the file is not rewritten";
        return false;
    }
    ZLOG_WARN << "The rewrite drops lines of the configuration file; its previous text is in " << previous;
    return true;
}

void Configuration::applyLogSettings()
{
    for (std::string word : splitAtWhiteSpace(logSetting(false))) {
        // Both spellings work: "-l a -lb" splits into "-l", "a" and "-lb", which become an empty
        // word that is skipped, "a" and "b".
        if (word.compare(0, 2, "-l") == 0)
            word.erase(0, 2);
        word = ConfigurationImpl::trimSpaces(word);
        if (!word.empty())
            Log::enableString(word, __FILE__, __LINE__);
    }
    if (logUnbuffered(false))
        ZARVO_LOG_HANDLE.useUnbufferedLog();
}

// Passes force as false, so it has no effect once a configuration file has been read.
bool Configuration::readDefaultConfigFile()
{
    std::string dir;
    Environment::userDataDir(dir);
    return readConfigFile(dir, false, "");
}

// Needs the path set by readConfigFile. Unlike rewriteWhenChanged it writes even when the file
// already holds the same text.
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

// Numbers the entries from 1 by their place in the vector. A line that is refused does not stop
// the ones after it.
void Configuration::updateItems(const std::vector<std::string>& keyValues)
{
    int lineNumber = 1;
    for (const std::string& keyValue : keyValues)
        impl_->updateFromLine(lineNumber++, keyValue);
}

// Only the object that raises count_ from 0 creates the instance; further ones just count.
ConfigurationInit::ConfigurationInit()
{
    if (count_++ == 0)
        Configuration::instance = new Configuration();
}

// Deletes nothing, even at 0: the instance stays until ConfigurationCleaner or forceDelete removes
// it.
ConfigurationInit::~ConfigurationInit() { --count_; }

ConfigurationCleaner::~ConfigurationCleaner() { Configuration::forceDelete(); }

} // namespace zarvo
