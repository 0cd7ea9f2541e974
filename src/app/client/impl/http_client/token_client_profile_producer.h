// Enrolment of a new user with the invitation token the portal sent them.
#pragma once

#include "app/client/impl/http_client/abstract_profile_producer.h"

namespace zarvo {

class TokenClientProfileProducer : public AbstractProfileProducer
{
public:
    TokenClientProfileProducer(const std::string& portalHost, const std::string& email,
                               const std::string& password, const std::string& token);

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
    std::string password_;
    std::string token_;
};

} // namespace zarvo
