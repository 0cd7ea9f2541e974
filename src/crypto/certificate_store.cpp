/*
 * Manages the certificate directories on disk and feeds the trusted roots into a
 * CertificateRootStore. The constructor runs initCertificateStore and the outcome stays in
 * initialized_; while that is false, enumerateRootCertificates loads nothing. Loading goes from
 * getBaseLocations to the "roots" directory of each location, then to loadFromRootDir, which
 * parses file by file and passes over those that fail.
 */
#include "crypto/certificate_store.h"

#include "base/environment.h"
#include "base/log.h"
#include "crypto/certificate.h"
#include "crypto/certificate_root_store.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/filesystem.hpp>

ZARVO_LOG_MODULE(CRYPTO);

namespace fs = boost::filesystem;

namespace zarvo {

namespace {

// The order matters: getDirNamesForBackup picks the first two entries by index.
const char* const ALL_DIRS[] = {"users", "devices", "roots"};

std::string userDataDir()
{
    std::string dir;
    Environment::userDataDir(dir);
    return dir;
}

// Looks at the last extension in lower case: "a.CRT" matches, "a.crt.bak" does not.
bool hasCrtExtension(const fs::path& path)
{
    return to_lowercase(path.extension().string()) == ".crt";
}

} // namespace

CertificateStore::CertificateStore() : CertificateStore(userDataDir()) {}

CertificateStore::CertificateStore(const std::string& root)
    : root_(root), initialized_(false), tracker_("zarvo::CertificateStore")
{
    initCertificateStore();
}

bool CertificateStore::initCertificateStore()
{
    if (initialized_)
        return true;
    if (root_.empty())
        return false;
    // A failure doesn't stop the loop, so the other directories are still created. initialized_
    // then stays false and a later call tries again.
    bool allExist = true;
    // The root is the user's data directory: "users" holds private keys.
    for (const char* dir : ALL_DIRS) {
        if (!CommonEnvironment::ensurePrivateDirExists(root_ + "/" + dir))
            allExist = false;
    }
    initialized_ = allExist;
    return initialized_;
}

bool CertificateStore::removeCertificateStore()
{
    // An empty root would name directories relative to the working directory.
    if (root_.empty())
        return true;
    bool removedAll = true;
    for (const char* dir : ALL_DIRS) {
        const fs::path path = fs::path(root_) / dir;
        boost::system::error_code error;
        // The overloads with an error code report failure without throwing. A directory that isn't
        // there needs no removal and doesn't count as a failure.
        if (!fs::exists(path, error))
            continue;
        fs::remove_all(path, error);
        if (error)
            removedAll = false;
        else
            initialized_ = false;
    }
    return removedAll;
}

bool CertificateStore::getDirNamesForBackup(std::vector<std::string>& names) const
{
    names.push_back(ALL_DIRS[0]);
    names.push_back(ALL_DIRS[1]);
    return true;
}

void CertificateStore::getBaseLocations(std::vector<std::string>& locations) const
{
    std::string resourceDir;
    Environment::accessInstance()->getResourceDir(resourceDir, "users");
    // Replaces the caller's list, whereas getDirNamesForBackup appends to it.
    locations.clear();
    locations.push_back(root_);
    if (!resourceDir.empty())
        locations.push_back(resourceDir);
}

int CertificateStore::enumerateRootCertificates(CertificateRootStore& rootStore) const
{
    if (!initialized_)
        return 0;
    ZLOG_TRACE << "Looking for root certificates...";
    std::vector<std::string> locations;
    getBaseLocations(locations);
    int total = 0;
    for (const std::string& location : locations) {
        fs::path rootsDir = fs::path(location) / "roots";
        boost::system::error_code error;
        if (!fs::exists(rootsDir, error)) {
            ZLOG_TRACE << "Root certificate dir " << rootsDir << " does not exist (base="
                       << location << ")";
            continue;
        }
        int added = loadFromRootDir(rootsDir.string(), rootStore);
        if (added > 0) {
            ZLOG_INFO << "Successfully added " << added << " root cert(s) from " << rootsDir;
        }
        total += added;
    }
    // The warning comes only when no location gave a root; one location without a "roots"
    // directory is normal and just traced.
    if (total == 0) {
        ZLOG_WARN << "No root certificates inserted in root store, looked in "
                  << boost::algorithm::join(locations, ", ");
    }
    return total;
}

int CertificateStore::loadFromRootDir(const std::string& directory,
                                      CertificateRootStore& rootStore) const
{
    ZLOG_TRACE << "Scanning dir " << directory << " for root certificates...";
    int count = 0;
    boost::system::error_code error;
    // Stepping with increment(error) instead of ++ makes a directory read error end the loop
    // without an exception. Roots inserted before that stay in the store and in the count.
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const fs::path& path = it->path();
        boost::system::error_code statusError;
        if (!fs::is_regular_file(path, statusError) || !hasCrtExtension(path))
            continue;
        std::shared_ptr<Certificate> root = Certificate::createFromFile(path.string(), false);
        // One bad file costs only itself; the scan goes on and the count leaves it out.
        if (!root) {
            ZLOG_WARN << "Loading root certificate from '" << directory << "/" << path.filename()
                      << "' failed";
            continue;
        }
        rootStore.insert(root);
        ZLOG_INFO << "Add root certificate from " << path;
        ++count;
        ZLOG_AT(LogMask::user1) << "Root Certificate:\n" << *root;
    }
    return count;
}

} // namespace zarvo
