// The trusted root certificates of one application and the check of another
// certificate against them.
#pragma once

#include "crypto/certificate.h"
#include "util/object_tracker.h"

#include <memory>
#include <mutex>
#include <vector>

namespace zarvo {

class CertificateRootStore
{
public:
    CertificateRootStore();
    ~CertificateRootStore();
    CertificateRootStore(const CertificateRootStore&) = delete;
    CertificateRootStore& operator=(const CertificateRootStore&) = delete;

    // Appends the root; a root inserted twice stands there twice. Always true.
    bool insert(const std::shared_ptr<Certificate>& root);
    // True when the certificate chains to one of the roots; one error line
    // otherwise. Verifications of one store run one at a time.
    bool verify(const std::shared_ptr<Certificate>& certificate);
    // Replaces the whole list; always true.
    bool replaceAll(const std::vector<std::shared_ptr<Certificate>>& roots);
    // A copy of the list.
    std::vector<std::shared_ptr<Certificate>> getAllCerts();

private:
    std::vector<std::shared_ptr<Certificate>> roots_;
    std::mutex mutex_;
    ObjectTracker tracker_;
};

} // namespace zarvo
