// Enrolment of a new profile for an existing portal account: the portal
// password logs in to the portal, the key password protects the new key.
#pragma once

#include "app/client/impl/http_client/user_profile_producer.h"

namespace zarvo {

class UserPasswordClientProfileProducer : public UserProfileProducer
{
public:
    UserPasswordClientProfileProducer(const std::string& portalHost, const std::string& email,
                                      const std::string& keyPassword, const std::string& portalPassword,
                                      PortalFacade::EarlierProfile earlierProfile);

protected:
    bool submitRequest(const std::string& csr, std::string& response) override;
    bool parseResponse(const std::string& response, std::vector<std::string>& lines, size_t& certLineIndex,
                       int& eventCode, std::string& message) override;

private:
    std::string portalPassword_;
};

} // namespace zarvo
