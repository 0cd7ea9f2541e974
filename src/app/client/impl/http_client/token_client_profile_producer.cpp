#include "app/client/impl/http_client/token_client_profile_producer.h"

#include "app/client/impl/http_client/portal_form.h"
#include "app/client/impl/http_client/portal_reply.h"
#include "base/configuration.h"

namespace zarvo {

namespace {

constexpr size_t certLine = 2;

} // namespace

TokenClientProfileProducer::TokenClientProfileProducer(const std::string& portalHost, const std::string& email,
                                                       const std::string& password, const std::string& token)
    : AbstractProfileProducer(portalHost), email_(email), password_(password), token_(token)
{
}

bool TokenClientProfileProducer::createCsr(std::string& csr, int& eventCode, std::string& message)
{
    return createUserCsr(email_, password_, csr, eventCode, message);
}

void TokenClientProfileProducer::cleanupCsr()
{
    cleanupUserCsr(email_);
}

bool TokenClientProfileProducer::submitRequest(const std::string& csr, std::string& response)
{
    PortalForm form(portalHost(), Configuration::instance->urlUserRegister(false));
    form.add("password", password_);
    form.add("token", token_);
    form.add("email", email_);
    form.add("csr", csr);
    return form.post(response);
}

bool TokenClientProfileProducer::parseResponse(const std::string& response, std::vector<std::string>& lines,
                                               size_t& certLineIndex, int&, std::string& message)
{
    lines = PortalReply(response).lines();
    certLineIndex = certLine;
    return validateResponse(lines, message, certLineIndex);
}

bool TokenClientProfileProducer::saveCert(const std::string& dataDir, const std::string& certificate,
                                          int& eventCode, std::string& message)
{
    return saveUserCert(dataDir, certificate, eventCode, message);
}

} // namespace zarvo
