// Enrolment of a device certificate through a user's portal account. The
// portal names the device; until then the pending key and the certificate
// live under a random file id, which is renamed to that name at the end.
#pragma once

#include "app/client/impl/http_client/abstract_profile_producer.h"

namespace zarvo {

class UserPasswordDeviceProfileProducer : public AbstractProfileProducer
{
public:
    UserPasswordDeviceProfileProducer(const std::string& portalHost, const std::string& email,
                                      const std::string& keyPassword, const std::string& portalPassword,
                                      const std::string& description);

    // True, with the host name the portal gave the device, once its reply
    // has been parsed.
    bool getGeneratedHostname(std::string& hostName) const;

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
    std::string description_;
    std::string hostName_;
    bool hostNameKnown_ = false;
    std::string fileId_;
};

} // namespace zarvo
