// Enrolment of a new user with the invitation token the portal sent them.
#pragma once

#include "app/client/impl/http_client/user_profile_producer.h"

namespace zarvo {

class TokenClientProfileProducer : public UserProfileProducer
{
public:
    // The account's password protects the new key too.
    TokenClientProfileProducer(const std::string& portalHost, const std::string& email,
                               const std::string& password, const std::string& token);

protected:
    bool submitRequest(const std::string& csr, std::string& response) override;
    bool parseResponse(const std::string& response, std::vector<std::string>& lines, size_t& certLineIndex,
                       int& eventCode, std::string& message) override;

private:
    std::string token_;
};

} // namespace zarvo
