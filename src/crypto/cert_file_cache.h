// The index of one kind of certificate file in the store (users, devices or
// roots) and the reading, creating, renaming and removing of profile files:
// name.crt (certificate), name.key (password-protected private key, owner
// only) and name.tpk (key of a pending signing request).
#pragma once

#include "crypto/certificate.h"
#include "crypto/certificate_filter.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zarvo {

class CertificateStore;

class CertFileCache
{
public:
    enum result_t {
        CFC_OK = 0,
        CFC_FAILED = 1,
        CFC_EXISTS = 2,
        CFC_INVALID_ID = 3,
        CFC_NOT_CACHED = 4,
        CFC_CERT_FILE_MISSING = 5,
        CFC_KEY_FILE_MISSING = 6,
        CFC_KEY_RENAME_FAILED = 7,
        CFC_KEY_REMOVE_FAILED = 8,
        CFC_READ_ONLY = 9,
        CFC_TEMP_KEY_RENAME_FAILED = 10,
        CFC_TEMP_KEY_REMOVE_FAILED = 11,
        CFC_EMPTY_PASSWORD = 12,
        CFC_NO_SUBJECT = 13
    };

    // createCsr flags.
    static const int CSR_OVERWRITE = 1;
    static const int CSR_WRITE_KEY = 4;

    // Builds the index at once. A writable cache indexes only certificates
    // with a key file, under the filter's id; a read-only one indexes every
    // certificate under its file name.
    CertFileCache(CertificateStore& store, std::shared_ptr<CertificateFilter> filter,
                  bool writable);
    CertFileCache(const CertFileCache&) = delete;
    CertFileCache& operator=(const CertFileCache&) = delete;

    // The certificate of an indexed id, with its key in a writable cache.
    // eventCode: 0, or the event code of the failure.
    std::shared_ptr<Certificate> getCertificate(const std::string& id, const std::string& password,
                                                int& eventCode, bool quiet) const;
    // For read-only caches, whose index keys are file names.
    std::shared_ptr<Certificate> getCertificateOnly(const std::string& id, int& eventCode,
                                                    bool quiet) const;
    // The ids in byte order; their number.
    size_t listIds(std::vector<std::string>& ids) const;
    result_t removeCert(const std::string& id);
    // Keeps the certificate and key of an indexed id in their folder under
    // names that no index loads, name.crt-reset-<UTC time> and
    // name.key-reset-<UTC time> (a count added when that copy exists: an
    // earlier one is never overwritten), and drops the id from the index.
    // A pending key stays: it belongs to an enrolment under way.
    result_t setAsideCert(const std::string& id);
    result_t renameCert(const std::string& oldName, const std::string& newName);
    // The paths of name.key (writable caches only, else empty) and name.crt
    // in the store root, and whether they exist.
    result_t getFileInfo(const std::string& fileName, std::string& keyPath,
                         std::string& certPath) const;

    // A new RSA key and a self-signed certificate for the subject.
    result_t createSelfSignedKeyPair(const std::string& fileName, const std::string& subject,
                                     const std::string& password, bool overwrite);
    // A signing request for the id; its key waits in name.tpk (or name.key).
    result_t createCsr(const std::string& fileName, const std::string& id,
                       const std::string& password, int flags, std::string& request);
    result_t cleanupCsr(const std::string& fileName, const std::string& id);
    // Saves a signed certificate and turns the pending key into the key.
    result_t saveCert(const std::string& fileName, const std::string& certificateText,
                      bool overwrite);

private:
    void load();
    size_t loadFromDir(const std::string& directory, size_t& found);
    void addFileToCache(const std::string& id, const std::string& fileName,
                        const std::string& directory);
    int writePrivateKey(const std::string& path, const std::string& password, EVP_PKEY* key);
    int writeCert(const std::string& path, X509* certificate);
    bool renameFile(const std::string& name, const std::string& extension,
                    const std::string& newName, const std::string& newExtension,
                    bool skipMissing) const;
    // The "-reset-<UTC time>" suffix under which neither name.crt nor
    // name.key has a copy yet; empty when every try is taken.
    std::string freeSetAsideSuffix(const std::string& name) const;
    // store root / filter location / name + extension
    std::string storePath(const std::string& name, const char* extension) const;

    CertificateStore& store_;
    std::shared_ptr<CertificateFilter> filter_;
    bool writable_;
    std::map<std::string, std::string> index_;
};

class CertListUser : public CertFileCache
{
public:
    CertListUser(CertificateStore& store, bool writable);
};

class CertListDevice : public CertFileCache
{
public:
    explicit CertListDevice(CertificateStore& store);
};

class CertListRoot : public CertFileCache
{
public:
    explicit CertListRoot(CertificateStore& store);
};

} // namespace zarvo
