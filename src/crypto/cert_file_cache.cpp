/*
 * Keeps certificates, private keys and the keys of pending requests as files, and finds them again
 * through an in-memory map from id to file name. The constructor fills that map by scanning the
 * store's base locations; later only removing or setting aside a certificate changes it, so files
 * created, saved or renamed afterwards are not picked up by an existing object. Lookups search the
 * base locations, while changes go to the store root. An enrolment runs createCsr, which parks the
 * key in a .tpk file, then saveCert, which turns that file into the .key, or cleanupCsr to give
 * up.
 */
#include "crypto/cert_file_cache.h"

#include "base/encode_filename.h"
#include "base/environment.h"
#include "base/log.h"
#include "crypto/cert_req.h"
#include "crypto/certificate_store.h"
#include "crypto/openssl_util.h"
#include "util/event.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ZARVO_LOG_MODULE(CRYPTO);

namespace fs = boost::filesystem;

namespace zarvo {

namespace {

// GeneralizedTime text, YYYYMMDDHHMMSSZ in UTC: a self-signed certificate runs from 1 January 2010
// to 1 January 2037, whatever day it is made.
const char* const notBefore = "20100101000000Z";
const char* const notAfter = "20370101000000Z";

// Every name that becomes part of a path goes through here, so that no path
// separator or ".." can reach the file system.
std::string toFileName(const std::string& fileName, const std::string& id)
{
    // An explicit file name wins and the id is only the fallback. In an id "@" is spelled out
    // before encoding, so a@b reaches encodeFilename as a_at_b.
    if (!fileName.empty())
        return encodeFilename(fileName);
    return encodeFilename(boost::algorithm::replace_all_copy(id, "@", "_at_"));
}

bool exists(const std::string& path)
{
    boost::system::error_code error;
    return fs::exists(path, error);
}

void removeQuietly(const std::string& path)
{
    // Serves clean-up, where the file may never have been created; a failure here must not replace
    // the result the caller is about to return.
    boost::system::error_code error;
    fs::remove(path, error);
}

// Set-aside copies made within one second are told apart by a count; a
// store holds a handful of profiles, so a hundred tries is never the limit
// in use.
const int maxSetAsideTries = 100;

// "20261215T181220Z": no "." in it, so the copy's extension stays
// ".crt-reset-..." and the store's scan for ".crt" passes it by.
std::string utcTimeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // sizeof counts the terminating zero: 16 characters and 1 make 17 bytes, just what the format
    // below fills. If strftime returns 0, the fixed fallback text is used, and freeSetAsideSuffix
    // still keeps such names apart by its count.
    char text[sizeof "YYYYmmddTHHMMSSZ"] = {};
    if (!gmtime_r(&now, &utc) || std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc) == 0)
        return "unknown-time";
    return text;
}

// Prints category and number, for example system:2, without the message text.
std::ostream& operator<<(std::ostream& os, const boost::system::error_code& error)
{
    return os << error.category().name() << ":" << error.value();
}

// OpenSSL objects must go back through their own free functions; as unique_ptr deleters these also
// cover the early returns.
struct X509NameFree
{
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct Asn1TimeFree
{
    void operator()(ASN1_GENERALIZEDTIME* time) const { ASN1_GENERALIZEDTIME_free(time); }
};

// The set1 setters copy the time, so the temporary is freed here in either case. A failed
// allocation or parse skips the steps after it and yields false.
bool setValidity(X509* certificate, const char* text, int (*setter)(X509*, const ASN1_TIME*))
{
    std::unique_ptr<ASN1_GENERALIZEDTIME, Asn1TimeFree> time(ASN1_GENERALIZEDTIME_new());
    return time && ASN1_GENERALIZEDTIME_set_string(time.get(), text) == 1 &&
           setter(certificate, time.get()) == 1;
}

// A version-1 certificate for the subject, signed with its own key.
X509Ptr makeSelfSigned(const std::string& subject, EVP_PKEY* key)
{
    X509Ptr certificate(X509_new());
    std::unique_ptr<X509_NAME, X509NameFree> name(X509_NAME_new());
    // Subject and issuer get the same name, as a self-signed certificate needs. Both calls copy
    // it, so this function still owns name. The first -1 makes OpenSSL read the subject up to its
    // terminating zero.
    if (!certificate || !name ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1,
                                   0) != 1 ||
        X509_set_subject_name(certificate.get(), name.get()) != 1 ||
        X509_set_issuer_name(certificate.get(), name.get()) != 1)
        return X509Ptr();
    if (X509_set_pubkey(certificate.get(), key) != 1) {
        ZLOG_ERROR << "Can't set pubkey";
        return X509Ptr();
    }
    if (ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) != 1) {
        ZLOG_ERROR << "Can't set serial number";
        return X509Ptr();
    }
    if (!setValidity(certificate.get(), notBefore, X509_set1_notBefore)) {
        ZLOG_ERROR << "Cant set not before property in certificate";
        return X509Ptr();
    }
    if (!setValidity(certificate.get(), notAfter, X509_set1_notAfter)) {
        ZLOG_ERROR << "Can't set not after property in certificate";
        return X509Ptr();
    }
    // Signing comes last because the signature covers the fields set above; changing one
    // afterwards would invalidate it. X509_sign returns the signature's length, so success is a
    // value above 0.
    if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0)
        return X509Ptr();
    return certificate;
}

} // namespace

CertFileCache::CertFileCache(CertificateStore& store, std::shared_ptr<CertificateFilter> filter,
                             bool writable)
    : store_(store), filter_(std::move(filter)), writable_(writable)
{
    load();
}

// Plain concatenation without any check, so name must come from toFileName or the index. The
// extension may be empty when name already carries one, as with the set-aside copy in saveCert.
std::string CertFileCache::storePath(const std::string& name, const char* extension) const
{
    return store_.getRoot() + "/" + filter_->location() + "/" + name + extension;
}

void CertFileCache::load()
{
    ZLOG_TRACE << "Looking for all certificates...";
    std::vector<std::string> locations;
    store_.getBaseLocations(locations);
    size_t total = 0;
    // One index spans the locations: when two of them hold the same id, the later one replaces the
    // earlier entry.
    for (const std::string& location : locations) {
        fs::path directory = fs::path(location) / filter_->location();
        if (!exists(directory.string())) {
            ZLOG_TRACE << "Cert store directory " << directory
                       << " does not exist (we look at other locations!)";
            continue;
        }
        size_t found = 0;
        size_t added = loadFromDir(directory.string(), found);
        // The difference is the certificates of the right type that lack a key file: found 3 and
        // added 2 warns about 1. A read-only cache raises both counts together and never warns
        // here.
        if (added < found) {
            ZLOG_WARN << found - added << " certificate(s) without matching key (file) found in "
                      << directory;
        }
        if (added > 0) {
            ZLOG_INFO << "Successfully found " << added << " certificate(s) in " << directory;
        }
        total += added;
    }
    if (total > 0)
        return;
    std::string list = boost::algorithm::join(locations, ", ");
    if (writable_) {
        ZLOG_WARN << "Did not find any certificates with matching key in one of the dirs " << list;
    } else {
        ZLOG_INFO << "Did not find any certificates in one of the dirs " << list;
    }
}

// Returns how many certificates were indexed and sets found to how many had the filter's type,
// with or without a key. Unreadable files and those of another type count in neither.
size_t CertFileCache::loadFromDir(const std::string& directory, size_t& found)
{
    ZLOG_TRACE << "Scanning dir " << directory << " for certificates...";
    found = 0;
    size_t added = 0;
    boost::system::error_code error;
    // Opening and advancing both report through error; a failure ends the scan and keeps what was
    // indexed so far instead of throwing.
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const fs::path& path = it->path();
        boost::system::error_code statusError;
        // Only the last extension counts: bob.crt passes, while bob.crt-reset-20261215T181220Z and
        // bob.crt-previous have other extensions and stay out of the index.
        if (!fs::is_regular_file(path, statusError) ||
            to_lowercase(path.extension().string()) != ".crt")
            continue;
        std::shared_ptr<Certificate> certificate = Certificate::createFromFile(path.string(), false);
        if (!certificate) {
            ZLOG_WARN << "Loading certificate from " << path << " failed";
            continue;
        }
        if (!filter_->isRequiredType(certificate)) {
            ZLOG_WARN << "The certificate in " << path << " is not the required type";
            continue;
        }
        ++found;
        std::string fileName = path.stem().string();
        if (!writable_) {
            addFileToCache(fileName, fileName, directory);
            ++added;
            continue;
        }
        fs::path keyPath = fs::path(path).replace_extension(".key");
        if (!exists(keyPath.string())) {
            ZLOG_DEBUG << "Certificate without private key. File missing: " << keyPath;
            continue;
        }
        // The id comes from the certificate through the filter and may differ from the file name;
        // the map entry is what links the two.
        addFileToCache(filter_->certId(certificate), fileName, directory);
        ++added;
    }
    return added;
}

void CertFileCache::addFileToCache(const std::string& id, const std::string& fileName,
                                   const std::string& directory)
{
    // emplace leaves an existing entry alone and returns it, so the old file name can still be
    // logged before it is overwritten below. The file scanned last wins.
    auto inserted = index_.emplace(id, fileName);
    if (inserted.second) {
        ZLOG_TRACE << "Added certficate " << id << " => " << fileName;
        return;
    }
    ZLOG_WARN << "Replacing certificate (" << id << "). File '" << inserted.first->second
              << "' replaced with '" << fileName << "' from '" << directory << "'";
    inserted.first->second = fileName;
}

// The index holds a file name but no directory, so the base locations are tried in order until one
// yields a certificate. If none does, eventCode tells the last failure: a missing key in the first
// location and an unreadable pair in the second give CERT_INVALID_PSW.
std::shared_ptr<Certificate> CertFileCache::getCertificate(const std::string& id,
                                                           const std::string& password,
                                                           int& eventCode, bool quiet) const
{
    auto entry = index_.find(id);
    if (entry == index_.end()) {
        eventCode = Event::CERT_ID_NOT_FOUND;
        return std::shared_ptr<Certificate>();
    }
    std::vector<std::string> locations;
    store_.getBaseLocations(locations);
    eventCode = 0;
    for (const std::string& location : locations) {
        fs::path certPath =
            fs::path(location) / filter_->location() / (entry->second + ".crt");
        if (!exists(certPath.string()))
            continue;
        // This branch looks for no key and ignores the password.
        if (!writable_) {
            std::shared_ptr<Certificate> certificate =
                Certificate::createFromFile(certPath.string(), quiet);
            if (certificate)
                return certificate;
            ZLOG_WARN << "Error reading certificate in '" << certPath << "'";
            eventCode = Event::CERT_FILE_INVALID;
            continue;
        }
        fs::path keyPath = fs::path(certPath).replace_extension(".key");
        if (!exists(keyPath.string())) {
            ZLOG_WARN << "Error reading certificate. Key missing: " << keyPath;
            eventCode = Event::CERT_KEY_FILE_MISSING;
            continue;
        }
        std::shared_ptr<Certificate> certificate = Certificate::createFromFileWithKey(
            certPath.string(), keyPath.string(), password, quiet);
        if (certificate)
            return certificate;
        ZLOG_WARN << "Error reading certificate. Key invalid: " << keyPath;
        // The null result carries no cause, so a damaged certificate or key ends in the same code
        // as a wrong password.
        eventCode = Event::CERT_INVALID_PSW;
    }
    // Still 0 means that no location held the .crt file, for example because it was deleted after
    // the index was built.
    if (eventCode == 0)
        eventCode = Event::CERT_FILE_NOT_FOUND;
    return std::shared_ptr<Certificate>();
}

std::shared_ptr<Certificate> CertFileCache::getCertificateOnly(const std::string& id,
                                                               int& eventCode, bool quiet) const
{
    // A read-only cache is indexed by names as they stand on disk, so the id is first brought into
    // that form. The empty password goes unused there.
    return getCertificate(toFileName(std::string(), id), std::string(), eventCode, quiet);
}

size_t CertFileCache::listIds(std::vector<std::string>& ids) const
{
    ids.clear();
    for (const auto& entry : index_)
        ids.push_back(entry.first);
    return ids.size();
}

// Deletes the certificate, then the key, then the pending key, in the store root only: an entry
// whose file lies solely in another base location ends in CFC_FAILED. The index entry goes last,
// so the id stays listed when the certificate or key can't be deleted.
CertFileCache::result_t CertFileCache::removeCert(const std::string& id)
{
    auto entry = index_.find(id);
    if (entry == index_.end())
        return CFC_NOT_CACHED;
    const std::string certPath = storePath(entry->second, ".crt");
    boost::system::error_code error;
    // fs::remove also returns false, with no error set, for a file that is not there, so a
    // vanished certificate is reported as a failure too.
    if (!fs::remove(certPath, error)) {
        ZLOG_WARN << "Error " << error << " removing cert (" << id << ") from cert store: "
                  << fs::path(certPath);
        return CFC_FAILED;
    }
    const std::string keyPath = storePath(entry->second, ".key");
    if (exists(keyPath) && !fs::remove(keyPath, error)) {
        ZLOG_WARN << "Error " << error << " removing key file (" << id << ") from cert store: "
                  << fs::path(keyPath);
        return CFC_KEY_REMOVE_FAILED;
    }
    const std::string pendingKeyPath = storePath(entry->second, ".tpk");
    // A pending key that can't be deleted is only logged; certificate and key are gone by now and
    // the result stays CFC_OK.
    if (exists(pendingKeyPath) && !fs::remove(pendingKeyPath, error)) {
        ZLOG_WARN << "Error " << error << " removing temp key file (" << id
                  << ") from cert store: " << fs::path(pendingKeyPath);
    }
    ZLOG_INFO << "Certificate (" << id << ") has been removed from store: " << fs::path(certPath);
    index_.erase(entry);
    return CFC_OK;
}

CertFileCache::result_t CertFileCache::setAsideCert(const std::string& id)
{
    auto entry = index_.find(id);
    if (entry == index_.end())
        return CFC_NOT_CACHED;
    // Refers into the map node, so name must not be used after the erase below.
    const std::string& name = entry->second;
    const std::string suffix = freeSetAsideSuffix(name);
    if (suffix.empty()) {
        ZLOG_WARN << "No free name to set aside cert (" << id << ") in cert store: " << name;
        return CFC_FAILED;
    }
    if (!renameFile(name, ".crt", name, ".crt" + suffix, false))
        return CFC_FAILED;
    // A missing key is accepted. If an existing one can't be renamed, the certificate is renamed
    // back, so that the pair does not end up under different names, and the id stays indexed.
    if (!renameFile(name, ".key", name, ".key" + suffix, true)) {
        renameFile(name, ".crt" + suffix, name, ".crt", false);
        return CFC_KEY_RENAME_FAILED;
    }
    ZLOG_INFO << "Certificate (" << id << ") has been set aside in store as: " << name << ".crt"
              << suffix;
    index_.erase(entry);
    return CFC_OK;
}

std::string CertFileCache::freeSetAsideSuffix(const std::string& name) const
{
    const std::string base = "-reset-" + utcTimeStamp();
    // Both names must be free, so that certificate and key share one suffix. Two calls for one
    // name in the same second get -reset-20261215T181220Z and -reset-20261215T181220Z-2.
    for (int tries = 1; tries <= maxSetAsideTries; ++tries) {
        const std::string suffix = tries == 1 ? base : base + "-" + std::to_string(tries);
        if (!exists(storePath(name, (".crt" + suffix).c_str())) &&
            !exists(storePath(name, (".key" + suffix).c_str())))
            return suffix;
    }
    return std::string();
}

CertFileCache::result_t CertFileCache::renameCert(const std::string& oldName,
                                                  const std::string& newName)
{
    // The new name may come from a peer's answer: it must stay one file name.
    const std::string from = toFileName(oldName, std::string());
    const std::string to = toFileName(newName, std::string());
    if (from.empty() || to.empty())
        return CFC_INVALID_ID;
    if (!renameFile(from, ".crt", to, ".crt", false))
        return CFC_FAILED;
    // The certificate has already moved, so a failure here takes it back to the old name beside
    // its key.
    if (!renameFile(from, ".key", to, ".key", true)) {
        renameFile(to, ".crt", from, ".crt", false);
        return CFC_KEY_RENAME_FAILED;
    }
    // The pending key follows, so that saveCert under the new name finds it. Its result is
    // ignored: renameFile logs a failure, and the profile itself has already moved.
    renameFile(from, ".tpk", to, ".tpk", true);
    ZLOG_INFO << "Certificate in file (" << from << ") has been renamed in file store to: " << to;
    return CFC_OK;
}

CertFileCache::result_t CertFileCache::getFileInfo(const std::string& fileName,
                                                   std::string& keyPath,
                                                   std::string& certPath) const
{
    const std::string name = toFileName(fileName, std::string());
    if (name.empty())
        return CFC_INVALID_ID;
    // Both paths are filled in before the checks, so the caller has them even when the result says
    // that a file is missing.
    certPath = storePath(name, ".crt");
    keyPath = writable_ ? storePath(name, ".key") : std::string();
    if (!exists(certPath))
        return CFC_CERT_FILE_MISSING;
    if (writable_ && !exists(keyPath))
        return CFC_KEY_FILE_MISSING;
    return CFC_OK;
}

// An existing target is replaced, as rename does on POSIX, so a caller that must keep it has to
// check first; saveCert relies on this to put a new key over the old one. With skipMissing an
// absent source counts as success.
bool CertFileCache::renameFile(const std::string& name, const std::string& extension,
                               const std::string& newName, const std::string& newExtension,
                               bool skipMissing) const
{
    const fs::path source = storePath(name, extension.c_str());
    if (skipMissing && !exists(source.string()))
        return true;
    const fs::path target = storePath(newName, newExtension.c_str());
    boost::system::error_code error;
    fs::rename(source, target, error);
    if (error) {
        ZLOG_ERROR << "An error occurred when renaming " << source << " to " << newName
                   << newExtension << ": " << error;
        return false;
    }
    return true;
}

CertFileCache::result_t CertFileCache::createSelfSignedKeyPair(const std::string& fileName,
                                                               const std::string& subject,
                                                               const std::string& password,
                                                               bool overwrite)
{
    if (password.empty()) {
        ZLOG_ERROR << "Empty password specified - not accepted by PEM_write_bio_PrivateKey when a "
                      "cipher is present";
        return CFC_EMPTY_PASSWORD;
    }
    if (subject.empty()) {
        ZLOG_ERROR << "atleast one of email/subject must be set in the certificate";
        return CFC_NO_SUBJECT;
    }
    const std::string name = toFileName(fileName, subject);
    if (name.empty())
        return CFC_INVALID_ID;
    const std::string keyPath = storePath(name, ".key");
    const std::string certPath = storePath(name, ".crt");
    // The key file decides whether the profile counts as existing; a certificate alone does not
    // stop the call.
    if (!overwrite && exists(keyPath))
        return CFC_EXISTS;
    RsaKeyPtr key = OpenSSLUtil::generateRsaPkey(profileKeyBits);
    if (!key) {
        ZLOG_ERROR << "Can't create rsa pkey";
        return CFC_FAILED;
    }
    // Key and certificate are complete in memory before the first file is written, so a failure up
    // to here leaves the store unchanged.
    X509Ptr certificate = makeSelfSigned(subject, key.get());
    if (!certificate)
        return CFC_FAILED;
    if (writePrivateKey(keyPath, password, key.get()) != 0) {
        removeQuietly(keyPath);
        return CFC_FAILED;
    }
    if (writeCert(certPath, certificate.get()) != 0) {
        removeQuietly(keyPath);
        removeQuietly(certPath);
        return CFC_FAILED;
    }
    return CFC_OK;
}

CertFileCache::result_t CertFileCache::createCsr(const std::string& fileName,
                                                 const std::string& id,
                                                 const std::string& password, int flags,
                                                 std::string& request)
{
    if (!writable_)
        return CFC_READ_ONLY;
    if (password.empty()) {
        ZLOG_ERROR << "Empty password specified - not accepted by PEM_write_bio_PrivateKey when a "
                      "cipher is present";
        return CFC_EMPTY_PASSWORD;
    }
    const std::string name = toFileName(fileName, id);
    if (name.empty())
        return CFC_INVALID_ID;
    const std::string keyPath = storePath(name, ".key");
    // Looks at the finished key only: a pending .tpk from an earlier request is replaced even
    // without CSR_OVERWRITE.
    if (!(flags & CSR_OVERWRITE) && exists(keyPath))
        return CFC_EXISTS;
    CertReq certReq(id, request);
    if (!certReq.ok_) {
        ZLOG_ERROR << "Can't generate Certificate Request or private key: " << fs::path(keyPath);
        return CFC_FAILED;
    }
    // Kept in .tpk, the new key leaves a present .key usable until saveCert swaps them. Flags of 5
    // set both bits and write over .key at once. The request text is already filled in here, so
    // the caller must go by the result: without its stored key the request is useless.
    const std::string target = (flags & CSR_WRITE_KEY) ? keyPath : storePath(name, ".tpk");
    return writePrivateKey(target, password, certReq.key_.get()) == 0 ? CFC_OK : CFC_FAILED;
}

CertFileCache::result_t CertFileCache::cleanupCsr(const std::string& fileName,
                                                  const std::string& id)
{
    if (!writable_)
        return CFC_READ_ONLY;
    const std::string name = toFileName(fileName, id);
    if (name.empty())
        return CFC_INVALID_ID;
    const fs::path pendingKeyPath = storePath(name, ".tpk");
    boost::system::error_code error;
    // A pending key that does not exist also gives the failure code, since fs::remove returns
    // false for it.
    if (!fs::remove(pendingKeyPath, error)) {
        ZLOG_ERROR << "Error (" << error << ") deleting temporary private key file: "
                   << pendingKeyPath;
        return CFC_TEMP_KEY_REMOVE_FAILED;
    }
    ZLOG_TRACE << "Key was cleaned up: " << pendingKeyPath;
    return CFC_OK;
}

CertFileCache::result_t CertFileCache::saveCert(const std::string& fileName,
                                                const std::string& certificateText,
                                                bool overwrite)
{
    std::shared_ptr<Certificate> certificate = Certificate::createFromBase64(certificateText);
    if (!certificate) {
        ZLOG_ERROR << "Can't save certificate to file. Not a valid certificate: " << fileName;
        return CFC_FAILED;
    }
    const std::string& certId = filter_->certId(certificate);
    const std::string name = toFileName(fileName, certId);
    if (name.empty()) {
        ZLOG_ERROR << "Can't save certificate to file. Invalid ID: "
                   << (fileName.empty() ? certId : fileName);
        return CFC_INVALID_ID;
    }
    const std::string certPath = storePath(name, ".crt");
    const bool replacing = exists(certPath);
    if (replacing && !overwrite)
        return CFC_EXISTS;
    // An existing certificate is set aside, so that a failure further on
    // leaves the profile as it was instead of a key without its certificate.
    const std::string asideName = name + ".crt-previous";
    // asideName already ends in its extension, hence the empty one: bob.crt becomes
    // bob.crt-previous.
    if (replacing && !renameFile(name, ".crt", asideName, "", false))
        return CFC_FAILED;
    // Clears away the new file, whole or partial, before the old certificate returns to its name.
    // With nothing replaced, deleting is all there is to undo.
    auto restore = [&]() {
        removeQuietly(certPath);
        if (replacing)
            renameFile(asideName, "", name, ".crt", false);
    };
    if (!certificate->saveToFile(certPath)) {
        ZLOG_ERROR << "Can't save certificate: " << fs::path(certPath);
        restore();
        return CFC_FAILED;
    }
    if (writable_) {
        // Completes the enrolment, and only once the certificate is on disk, because this rename
        // replaces the old key. A missing .tpk is a failure, so a writable cache accepts a
        // certificate only while a pending key waits.
        if (!renameFile(name, ".tpk", name, ".key", false)) {
            restore();
            return CFC_TEMP_KEY_RENAME_FAILED;
        }
        ZLOG_TRACE << "Temporary private key file for " << fs::path(certPath)
                   << " was renamed successflly";
    }
    // The old certificate is given up only now that no later step can fail.
    if (replacing)
        removeQuietly(storePath(asideName, ""));
    ZLOG_TRACE << "Cert was written: " << fs::path(certPath);
    return CFC_OK;
}

// Returns 0 on success and 1 on failure, the reverse of the bool helpers. The password must not be
// empty; both callers check that first.
int CertFileCache::writePrivateKey(const std::string& path, const std::string& password,
                                   EVP_PKEY* key)
{
    // Owner-only from the first byte: the file is created with mode 0600, and
    // an existing file loses any wider mode before the key is written.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0 || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        if (fd >= 0)
            ::close(fd);
        ZLOG_ERROR << "Can't create file BIO: " << fs::path(path);
        return 1;
    }
    // BIO_CLOSE hands the descriptor to the BIO, which closes it on each return below. Only when
    // no BIO could be made must it be closed by hand.
    BioPtr file(BIO_new_fd(fd, BIO_CLOSE));
    if (!file) {
        ::close(fd);
        ZLOG_ERROR << "Can't create file BIO: " << fs::path(path);
        return 1;
    }
    // OpenSSL's error queue belongs to the thread and keeps old entries; emptying it keeps them
    // out of the message logged below.
    ERR_clear_error();
    if (PEM_write_bio_PrivateKey(file.get(), key, EVP_des_ede3_cbc(),
                                 reinterpret_cast<const unsigned char*>(password.data()),
                                 static_cast<int>(password.size()), nullptr, nullptr) != 1) {
        ZLOG_ERROR << "ERROR writing '" << fs::path(path)
                   << "' - PEM_write_bio_PrivateKey: " << ossl::errorText();
        // Closes the descriptor before the partial key file is deleted.
        file.reset();
        removeQuietly(path);
        return 1;
    }
    // Only a warning, since fchmod has already narrowed the mode.
    if (!Environment::accessInstance()->makeFilePrivate(path)) {
        ZLOG_WARN << "Could not set private access mode on private key file: " << fs::path(path);
    }
    ZLOG_TRACE << "Key was written: " << fs::path(path);
    return 0;
}

int CertFileCache::writeCert(const std::string& path, X509* certificate)
{
    BioPtr file(BIO_new_file(path.c_str(), "w"));
    if (!file) {
        ERR_clear_error();
        ZLOG_ERROR << "Can't create file BIO: " << fs::path(path);
        return 1;
    }
    // Output to a file BIO is buffered, so the flush is part of the success test. As in
    // writePrivateKey, 0 means success.
    return PEM_write_bio_X509(file.get(), certificate) == 1 && BIO_flush(file.get()) == 1 ? 0 : 1;
}

// The flag chooses between full profiles with keys and a view of the certificates alone.
CertListUser::CertListUser(CertificateStore& store, bool writable)
    : CertFileCache(store, std::make_shared<CertListUserFilter>(), writable)
{
}

// Writable, so a device certificate without its key file is not indexed.
CertListDevice::CertListDevice(CertificateStore& store)
    : CertFileCache(store, std::make_shared<CertListDeviceFilter>(), true)
{
}

// Read-only: roots are indexed by file name and need no key, and createCsr and cleanupCsr refuse
// with CFC_READ_ONLY.
CertListRoot::CertListRoot(CertificateStore& store)
    : CertFileCache(store, std::make_shared<CertListRootFilter>(), false)
{
}

} // namespace zarvo
