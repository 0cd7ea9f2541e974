/*
 * Carries a bundle from its address to an unpacked directory, with one Retrieval record handed
 * from step to step. prepare fills the record, then the local or the download branch runs, and
 * finalCheck settles the outcome by what is on disk rather than by what the transfer did. A failed
 * download is therefore not yet a failed installation: a bundle already installed, or a zip kept
 * from before, can still give success. The run holds a lock per bundle because the zip, its ".tmp"
 * file and the checksum file have fixed names.
 */
#include "app/client/impl/guirep/gui_rep_retriever.h"

#include "base/environment_common.h"
#include "base/log.h"
#include "crypto/openssl_adapter.h"
#include "util/event.h"
#include "util/unzip/unzip.h"
#include "util/http_client/sync_http_client.h"
#include "util/util.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace fs = boost::filesystem;

namespace {

const std::string fileScheme = "file://";
// Far above any real bundle; without a cap a hostile server fills the disk.
constexpr int64_t maxBundleDownloadBytes = int64_t(64) << 20;
// The checksum is a cache of "what was unpacked last", not a security check.
constexpr size_t md5ChunkSize = 1024;

// Serialises the installations of one bundle across the process: two of
// them would share the temporary file, the zip and the bundle directory.
// Different bundles still install in parallel.
class BundleLock
{
public:
    // The table mutex is held just long enough to find or make the bundle's own mutex. It is
    // released before waiting for that one, since waiting with it held would stall the
    // installations of all other bundles too.
    explicit BundleLock(const std::string& key) : key_(key)
    {
        {
            std::lock_guard<std::mutex> lock(tableMutex());
            std::weak_ptr<std::mutex>& entry = table()[key_];
            // A new entry holds an empty weak pointer and gives null here, which leads to a fresh
            // mutex. Otherwise this object becomes a further owner of the mutex in use.
            mutex_ = entry.lock();
            if (!mutex_) {
                mutex_ = std::make_shared<std::mutex>();
                entry = mutex_;
            }
        }
        mutex_->lock();
    }
    // The mutex is unlocked before reset can destroy it. The entry goes only with the last owner:
    // while B waits for A there are two owners, so A's reset leaves one and the entry stays; B's
    // reset leaves none, the weak pointer has expired and the entry is erased. Doing this under
    // the table mutex keeps a constructor from picking up the entry between the check and the
    // erase.
    ~BundleLock()
    {
        mutex_->unlock();
        std::lock_guard<std::mutex> lock(tableMutex());
        mutex_.reset();
        const auto entry = table().find(key_);
        if (entry != table().end() && entry->second.expired())
            table().erase(entry);
    }
    BundleLock(const BundleLock&) = delete;
    BundleLock& operator=(const BundleLock&) = delete;

private:
    static std::mutex& tableMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::map<std::string, std::weak_ptr<std::mutex>>& table()
    {
        static std::map<std::string, std::weak_ptr<std::mutex>> locks;
        return locks;
    }

    std::string key_;
    // Only the lock objects own the mutex; the table's weak pointers do not keep it alive once the
    // last of them is gone.
    std::shared_ptr<std::mutex> mutex_;
};

bool isFileUrl(const std::string& url) { return url.compare(0, fileScheme.size(), fileScheme) == 0; }

void extractFileNameFromFileUrl(std::string& path, const std::string& url)
{
    path = url.substr(fileScheme.size());
}

// An error during the lookup counts as "does not exist" instead of throwing.
bool pathExists(const std::string& path)
{
    boost::system::error_code error;
    return fs::exists(path, error);
}

// The high half of each byte comes first: 0xa5 gives "a5".
std::string toHex(const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0x0f]);
    }
    return hex;
}

bool md5(const std::string& file, std::string& checksum)
{
    if (!pathExists(file)) {
        ZLOG_WARN << "Could not open file " << file << " for md5 sum";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
        ZLOG_WARN << "Could not open file " << file;
        return false;
    }
    ossl::Md5 digest;
    char chunk[md5ChunkSize];
    // The last, short read sets the fail bit but still delivers bytes, hence the gcount test. A
    // file of 2500 bytes is hashed as 1024, 1024 and 452; the read after that delivers 0 and ends
    // the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        if (!digest.update(chunk, static_cast<size_t>(in.gcount())))
            return false;
    }
    uint8_t value[ossl::Md5::digestSize];
    // The loop ends at the end of the file and on a read error alike. bad() tells them apart, so a
    // file read only in part gives no checksum.
    if (in.bad() || !digest.finish(value))
        return false;
    checksum = toHex(value, sizeof value);
    return true;
}

// An empty cache file counts as unreadable, because inserting no characters sets the stream's fail
// bit. A false result makes unzipHtmlDd unpack the zip.
bool readCachedChecksum(const std::string& file, std::string& checksum)
{
    if (!pathExists(file))
        return false;
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    if (!in.is_open() || !(content << in.rdbuf())) {
        ZLOG_WARN << "Could not read checksum cache file " << file;
        return false;
    }
    checksum = strip(content.str(), " \t\r\n");
    return true;
}

void writeCachedChecksum(const std::string& file, const std::string& checksum)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << checksum;
    // Closing flushes the buffer, so a write error may show only here and has to be tested
    // afterwards. It is merely logged, since the bundle itself is already unpacked.
    out.close();
    if (out.fail())
        ZLOG_WARN << "Could not write checksum file " << file << ": " << std::strerror(errno);
}

// Serves the log line only, hence "?" instead of a failure.
std::string fileSizeText(const std::string& zipFile)
{
    boost::system::error_code error;
    const uintmax_t size = fs::file_size(zipFile, error);
    if (error) {
        ZLOG_ERROR << "exception while trying to get filesize of " << zipFile << " Maybe the file is a folder?";
        return "?";
    }
    return std::to_string(size);
}

} // namespace

// The 0 for a missing file is what localBranch takes as "no zip yet".
int64_t getModificationTime(const std::string& file)
{
    if (!pathExists(file))
        return 0;
    boost::system::error_code error;
    const std::time_t time = fs::last_write_time(file, error);
    if (error) {
        ZLOG_ERROR << "Could not get last write time for " << file << ": " << error.value() << ", "
                   << error.message();
        return 0;
    }
    return time;
}

bool GuiRepUrlStrategy::createGuiRepUrl(std::string& url, const BundleDescriptorPtr& descriptor)
{
    return descriptor->createDownloadUrl(url);
}

// Only the strategies live as long as this object. What an installation finds out goes into a
// local Retrieval, so each call starts afresh.
class GuiRepRetrieverImpl
{
public:
    explicit GuiRepRetrieverImpl(std::shared_ptr<GuiRepUrlStrategy> strategy) : given_(std::move(strategy)) {}

    // A given strategy wins. The default is made on the first request and kept, so later calls
    // return the same object.
    std::shared_ptr<GuiRepUrlStrategy> urlStrategy()
    {
        if (given_)
            return given_;
        if (!default_)
            default_ = std::make_shared<GuiRepUrlStrategy>();
        return default_;
    }

    bool installGuiRep(const BundleDescriptorPtr& descriptor, const std::string& baseDir, int& code,
                       std::string& text, bool& installed);

private:
    // What one retrieval has found out so far.
    struct Retrieval
    {
        BundleDescriptorPtr descriptor;
        std::string baseDir;
        // Replaced by the address without override when the local file is missing.
        std::string url;
        std::string localFile; // set for a file override
        // Stays on disk between runs as the bundle to fall back on; a download reaches it only by
        // renaming.
        std::string zipFile;
        std::string bundleDir;
        // The time of zipFile as prepare found it, before any download replaces it; 0 means there
        // was none.
        int64_t localTime = 0;
    };

    bool prepare(Retrieval& retrieval);
    bool localBranch(Retrieval& retrieval, int& code, std::string& text, bool& installed);
    bool downloadBranch(Retrieval& retrieval, int& code, std::string& text, bool& installed);
    bool download(Retrieval& retrieval, int& code, std::string& text, bool& installed);
    bool finalCheck(Retrieval& retrieval, int& code, std::string& text, bool& installed);
    bool unzipHtmlDd(const std::string& zipFile, const std::string& targetDir, int& code, std::string& text,
                     bool useChecksum);
    bool unpack(const std::string& zipFile, const std::string& targetDir, int& code, std::string& text);

    std::shared_ptr<GuiRepUrlStrategy> given_;
    std::shared_ptr<GuiRepUrlStrategy> default_;
};

bool GuiRepRetrieverImpl::installGuiRep(const BundleDescriptorPtr& descriptor, const std::string& baseDir,
                                        int& code, std::string& text, bool& installed)
{
    // Set before anything can fail, so that a false from prepare already comes with a code.
    code = Event::GUIREP_INSTALL_FAILED;
    installed = false;
    std::string key;
    std::unique_ptr<BundleLock> lock;
    // With an empty base directory the key depends on the descriptor alone, so installations of
    // one bundle below two base directories wait for each other as well. The lock is held until
    // this method returns.
    if (descriptor->getBundleSubDir("", key))
        lock.reset(new BundleLock(key));

    Retrieval retrieval;
    retrieval.descriptor = descriptor;
    retrieval.baseDir = baseDir;
    if (!prepare(retrieval))
        return false;
    if (!retrieval.localFile.empty())
        return localBranch(retrieval, code, text, installed);
    return downloadBranch(retrieval, code, text, installed);
}

bool GuiRepRetrieverImpl::prepare(Retrieval& retrieval)
{
    BundleDescriptor& descriptor = *retrieval.descriptor;
    if (!descriptor.createDownloadUrl(retrieval.url)) {
        ZLOG_TRACE << "Create gui-rep-url failed";
        return false;
    }
    std::string host;
    // A local file is used only when the descriptor reports an override and the address is a file
    // URL. Any other address must yield a host; that is a check only, as the host itself is not
    // used further.
    if (descriptor.hasOverride() && isFileUrl(retrieval.url)) {
        extractFileNameFromFileUrl(retrieval.localFile, retrieval.url);
    } else if (!descriptor.getDownloadHost(host)) {
        ZLOG_WARN << "Could not get download host";
        return false;
    }
    if (!descriptor.getBundleFilename(retrieval.baseDir, retrieval.zipFile)) {
        ZLOG_TRACE << "Could not get bundle filename";
        return false;
    }
    retrieval.localTime = getModificationTime(retrieval.zipFile);
    if (!descriptor.getBundleSubDir(retrieval.baseDir, retrieval.bundleDir)) {
        ZLOG_TRACE << "Could not get bundle sub dir";
        return false;
    }
    // Must come before the download: the zip and its temporary file may lie inside this directory,
    // as they do for PluginSkinDescriptor, and opening the temporary file does not create
    // directories.
    if (!CommonEnvironment::ensureDirExists(retrieval.bundleDir)) {
        ZLOG_TRACE << "Ensure dir exists failed";
        return false;
    }
    return true;
}

bool GuiRepRetrieverImpl::localBranch(Retrieval& retrieval, int& code, std::string& text, bool& installed)
{
    if (!pathExists(retrieval.localFile)) {
        ZLOG_WARN << "Local File not found \"" << retrieval.localFile << "\"";
        // A missing local file is not fatal. The descriptor is asked for its address without the
        // override, and the run goes on as a download.
        if (!retrieval.descriptor->createDownloadUrlNoOverride(retrieval.url)) {
            ZLOG_ERROR << "Could not create download url " << retrieval.url;
            return false;
        }
        ZLOG_INFO << "Trying default html device driver from " << retrieval.url;
        return downloadBranch(retrieval, code, text, installed);
    }
    // A fetched bundle at least as new as the local file wins.
    const bool localIsNewer =
        retrieval.localTime == 0 || getModificationTime(retrieval.localFile) > retrieval.localTime;
    // With the zip at time 100 and the local file at 200, the local file is unpacked; with both at
    // 200 it is the zip. Without a zip the time is 0 and the local file is taken whatever its age.
    const std::string& zip = localIsNewer ? retrieval.localFile : retrieval.zipFile;
    if (!unzipHtmlDd(zip, retrieval.bundleDir, code, text, true)) {
        ZLOG_TRACE << "Could not unzip " << zip << " to " << retrieval.bundleDir;
        return false;
    }
    return finalCheck(retrieval, code, text, installed);
}

// The remove and rename calls in download throw on error. Here that becomes a plain false, with
// code left as set before, and the temporary file is removed with the overload that does not throw
// again.
bool GuiRepRetrieverImpl::downloadBranch(Retrieval& retrieval, int& code, std::string& text, bool& installed)
{
    const std::string temporary = retrieval.zipFile + ".tmp";
    try {
        return download(retrieval, code, text, installed);
    } catch (const fs::filesystem_error& e) {
        ZLOG_ERROR << "An error occurred when renaming " << temporary << " to " << retrieval.zipFile
                   << " (or deleting either): " << e.what();
        boost::system::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
}

bool GuiRepRetrieverImpl::download(Retrieval& retrieval, int& code, std::string& text, bool& installed)
{
    const std::string temporary = retrieval.zipFile + ".tmp";
    // Clears what an interrupted run may have left; a file that is not there is no error.
    fs::remove(temporary);
    auto file = std::make_shared<std::ofstream>(temporary, std::ios::binary | std::ios::trunc);
    ZLOG_TRACE << "Retrieving HTML dd " << retrieval.url << " to " << temporary
               << ", localModifiedTime=" << retrieval.localTime;

    HttpRequest request;
    request.url = retrieval.url;
    request.method = "GET";
    request.outputStream = file;
    request.maxFileSize = maxBundleDownloadBytes;
    const std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
    // The request shares ownership of the stream, so it is closed explicitly rather than left to a
    // destructor. That also brings out late write errors for the test below, which catches a
    // temporary file that could not be opened as well.
    file->close();
    // A body that did not reach the disk whole (a full disk shows only at
    // the final flush) must not replace a good zip.
    if (!response || response->status != 200 || file->fail()) {
        ZLOG_TRACE << "Download failed or local file uptodate, removing temporary file " << temporary;
        fs::remove(temporary);
        // Without a new zip the older state decides: an installed bundle gives true, and otherwise
        // a zip from an earlier run is unpacked.
        return finalCheck(retrieval, code, text, installed);
    }
    // Renaming over the old zip replaces it in one step: there is never a
    // moment without a zip, and a failed rename leaves the old one.
    fs::rename(temporary, retrieval.zipFile);
    // The zip takes the time given in the response instead of the moment of download. localBranch
    // later compares this time with that of a local file, and the download time would make an old
    // bundle look new. Neither a missing time nor -1 is applied.
    if (response->fileTime && *response->fileTime != -1) {
        boost::system::error_code ignored; // a wrong time only means an extra download later
        fs::last_write_time(retrieval.zipFile, static_cast<std::time_t>(*response->fileTime), ignored);
        ZLOG_TRACE << "Update html dd timestamp to " << *response->fileTime << ", local file was "
                   << static_cast<uint64_t>(*response->fileTime - retrieval.localTime) << " seconds older";
    }
    if (!unzipHtmlDd(retrieval.zipFile, retrieval.bundleDir, code, text, true)) {
        // A zip that does not unpack must not stay, or finalCheck in a later run would fall back
        // on it.
        fs::remove(retrieval.zipFile);
        ZLOG_TRACE << "Could not unzip (downloaded) " << retrieval.zipFile << " to " << retrieval.bundleDir;
        return false;
    }
    installed = true;
    // Still needed after success: if the checksum matched, nothing was unpacked, although the
    // installed files may have been deleted since. finalCheck notices that and unpacks the zip
    // regardless.
    return finalCheck(retrieval, code, text, installed);
}

// Both branches end here, also after a failed download. The descriptor's own test of the installed
// files comes first; only when it fails does the kept zip matter, and without one the run fails
// with the address as text.
bool GuiRepRetrieverImpl::finalCheck(Retrieval& retrieval, int& code, std::string& text, bool& installed)
{
    if (retrieval.descriptor->isInstalled(retrieval.baseDir))
        return true;
    if (!pathExists(retrieval.zipFile)) {
        code = Event::GUIREP_DOWNLOAD_FAIL;
        text = retrieval.url;
        ZLOG_ERROR << "Retrieval of GUI repository from " << retrieval.url << " failed (no " << retrieval.zipFile
                   << ") ec=" << code;
        return false;
    }
    ZLOG_TRACE << "No bundle downloaded and nothing installed, installing locally available bundle";
    installed = true;
    // Nothing is installed, so an unchanged checksum says nothing: unpack.
    return unzipHtmlDd(retrieval.zipFile, retrieval.bundleDir, code, text, false);
}

bool GuiRepRetrieverImpl::unzipHtmlDd(const std::string& zipFile, const std::string& targetDir, int& code,
                                      std::string& text, bool useChecksum)
{
    // "/tmp/skin.zip" unpacked into "/data/skins/x" has its checksum in
    // "/data/skins/x/skin.zip.md5". As it lies inside the bundle directory, it disappears with the
    // bundle when unpack removes that directory.
    const std::string checksumFile = targetDir + "/" + fs::path(zipFile).filename().string() + ".md5";
    std::string cached;
    std::string checksum;
    // The zip is hashed only if there is a cached value to compare with. A checksum that differs
    // is kept and written after the unpacking, which saves reading the zip twice.
    if (useChecksum && readCachedChecksum(checksumFile, cached) && md5(zipFile, checksum) &&
        cached == checksum) {
        ZLOG_TRACE << "Bundle zip file " << zipFile << " is not different than already installed bundle (md5="
                   << checksum << ")";
        return true;
    }
    ZLOG_INFO << "Unzipping GUI bundle " << zipFile << " of size " << fileSizeText(zipFile) << " into "
              << targetDir;
    if (!unpack(zipFile, targetDir, code, text))
        return false;
    // The checksum is still empty if no cached value was compared. The bundle is already out at
    // this point, so a failure to hash it only leaves the cache unwritten. Writing the checksum
    // before unpacking would make a broken attempt look complete to the next run.
    if (checksum.empty() && !md5(zipFile, checksum))
        return true;
    writeCachedChecksum(checksumFile, checksum);
    return true;
}

bool GuiRepRetrieverImpl::unpack(const std::string& zipFile, const std::string& targetDir, int& code,
                                 std::string& text)
{
    code = Event::GUIREP_INSTALL_FAILED;
    // Fills text, logs it and returns false, so each check can leave with a single return.
    auto fail = [&](const std::string& reason) {
        text = "Could not unpack bundle file " + zipFile + " into directory " + targetDir + ": " + reason;
        ZLOG_ERROR << text;
        return false;
    };
    boost::system::error_code error;
    if (!fs::exists(targetDir, error)) {
        fs::create_directories(targetDir, error);
        if (error) {
            ZLOG_WARN << error.message();
            return fail("Creating directories " + targetDir + " failed.");
        }
    }
    if (!pathExists(zipFile))
        return fail("bundle file " + zipFile + " does not exist");
    // exists is also true for a plain file, which skips the creation above; this test catches that
    // case.
    if (!fs::is_directory(targetDir, error))
        return fail("directory " + targetDir + " does not exist");
    if (!unzip(zipFile, targetDir)) {
        // The members before the refused one are out already: a half
        // bundle must not count as installed.
        fs::remove_all(targetDir, error);
        return fail("please close all applications using this directory and try again");
    }
    return true;
}

GuiRepRetriever::GuiRepRetriever(std::shared_ptr<GuiRepUrlStrategy> strategy)
    : impl_(new GuiRepRetrieverImpl(std::move(strategy)))
{
}

// Defined here because GuiRepRetrieverImpl is only declared in the header, and unique_ptr needs
// the complete type to delete it.
GuiRepRetriever::~GuiRepRetriever() = default;

bool GuiRepRetriever::installGuiRep(const BundleDescriptorPtr& descriptor, const std::string& baseDir, int& code,
                                    std::string& text, bool& installed)
{
    return impl_->installGuiRep(descriptor, baseDir, code, text, installed);
}

std::shared_ptr<GuiRepUrlStrategy> GuiRepRetriever::urlStrategy() { return impl_->urlStrategy(); }

} // namespace zarvo
