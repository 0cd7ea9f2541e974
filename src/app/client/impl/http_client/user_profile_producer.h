// The producers of a user profile: the key pair is made for the account's
// email, and the pending key and the certificate live in the user part of
// the certificate store.
#pragma once

#include "app/client/impl/http_client/abstract_profile_producer.h"
#include "app/client/impl/http_client/portal_facade.h"

namespace zarvo {

class UserProfileProducer : public AbstractProfileProducer
{
protected:
    UserProfileProducer(const std::string& portalHost, const std::string& email, const std::string& keyPassword,
                        PortalFacade::EarlierProfile earlierProfile);

    bool createCsr(std::string& csr, int& eventCode, std::string& message) override;
    void cleanupCsr() override;
    bool saveCert(const std::string& dataDir, const std::string& certificate, int& eventCode,
                  std::string& message) override;

    const std::string& email() const { return email_; }
    const std::string& keyPassword() const { return keyPassword_; }

private:
    std::string email_;
    std::string keyPassword_;
    PortalFacade::EarlierProfile earlierProfile_;
};

} // namespace zarvo
