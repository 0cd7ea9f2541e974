/*
 * Does the local half of a user's enrolment: makes the key and signing request, removes the
 * pending request, and stores the signed certificate. Each step opens the certificate store
 * afresh, and the e-mail is what ties the steps together. Derived classes add the exchange with
 * the portal.
 */
#include "app/client/impl/http_client/user_profile_producer.h"

#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"
#include "util/event.h"

namespace zarvo {

UserProfileProducer::UserProfileProducer(const std::string& portalHost, const std::string& email,
                                         const std::string& keyPassword, PortalFacade::EarlierProfile earlierProfile)
    : AbstractProfileProducer(portalHost), email_(email), keyPassword_(keyPassword), earlierProfile_(earlierProfile)
{
}

bool UserProfileProducer::createCsr(std::string& csr, int& eventCode, std::string& message)
{
    std::string dataDir;
    if (!getDataDir(dataDir, eventCode, message))
        return false;
    CertificateStore store(dataDir);
    CertListUser users(store, true);
    // cleanupCsr must pass the same first argument and e-mail to reach this request.
    return validateCertResult(users.createCsr(std::string(), email_, keyPassword_, CertFileCache::CSR_OVERWRITE, csr),
                              eventCode, message);
}

void UserProfileProducer::cleanupCsr()
{
    std::string dataDir;
    if (!findDataDir(dataDir))
        return;
    CertificateStore store(dataDir);
    CertListUser users(store, true);
    users.cleanupCsr(std::string(), email_);
}

bool UserProfileProducer::saveCert(const std::string& dataDir, const std::string& certificate, int& eventCode,
                                   std::string& message)
{
    CertificateStore store(dataDir);
    CertListUser users(store, true);
    // Done before the new certificate is saved, and a failure stops the save, so the earlier
    // profile is not replaced while it still has to be kept.
    if (earlierProfile_ == PortalFacade::EarlierProfile::setAside) {
        const CertFileCache::result_t result = users.setAsideCert(email_);
        // CFC_NOT_CACHED is no failure: with no earlier profile there is nothing to set aside.
        if (result != CertFileCache::CFC_OK && result != CertFileCache::CFC_NOT_CACHED) {
            eventCode = Event::CERT_SAVING_ERROR;
            message = "Could not set the earlier profile aside (detailed error is " + std::to_string(result) + ")";
            return false;
        }
    }
    return doSaveCert(users, certificate, std::string(), eventCode, message);
}

} // namespace zarvo
