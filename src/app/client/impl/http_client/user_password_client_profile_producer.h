// Enrolment of a new profile for an existing portal account: the portal
// password logs in to the portal, the key password protects the new key.
#pragma once

#include "app/client/impl/http_client/abstract_profile_producer.h"

namespace zarvo {

class UserPasswordClientProfileProducer : public AbstractProfileProducer
{
public:
    UserPasswordClientProfileProducer(const std::string& portalHost, const std::string& email,
                                      const std::string& keyPassword, const std::string& portalPassword);

protected:
    bool createCsr(std::string& csr, int& eventCode, std::string& message) override;
    void cleanupCsr() override;
    bool submitRequest(const std::string& csr, std::string& response) override;
    bool parseResponse(const std::string& response, std::vector<std::string>& lines, size_t& certLineIndex,
                       int& eventCode, std::string& message) override;
    bool saveCert(const std::string& dataDir, const std::string& certificate, int& eventCode,
                  std::string& message) override;

private:
    std::string email_;
    std::string keyPassword_;
    std::string portalPassword_;
};

} // namespace zarvo
