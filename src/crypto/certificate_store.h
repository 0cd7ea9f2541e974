// The on-disk certificate store: a root directory with "users", "devices"
// and "roots", the places where certificates are looked for, and the
// loading of the trusted roots into a root store.
#pragma once

#include "util/object_tracker.h"

#include <string>
#include <vector>

namespace zarvo {

class CertificateRootStore;

class CertificateStore
{
public:
    // Rooted in the per-user data directory.
    CertificateStore();
    explicit CertificateStore(const std::string& root);
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    // Creates the three sub-directories when missing; true when all exist.
    bool initCertificateStore();
    bool isInitialized() const { return initialized_; }
    const std::string& getRoot() const { return root_; }
    // Where certificates are read from, in order: the root, then the
    // resource directory that holds user certificates, if any.
    void getBaseLocations(std::vector<std::string>& locations) const;
    // Inserts every ".crt" of every base location's "roots"; the number inserted.
    int enumerateRootCertificates(CertificateRootStore& rootStore) const;
    int loadFromRootDir(const std::string& directory, CertificateRootStore& rootStore) const;
    // Deletes the three sub-directories with their contents; false when one
    // of them stays.
    bool removeCertificateStore();
    // The sub-directories worth a backup: "users" and "devices".
    bool getDirNamesForBackup(std::vector<std::string>& names) const;

private:
    std::string root_;
    bool initialized_;
    ObjectTracker tracker_;
};

} // namespace zarvo
