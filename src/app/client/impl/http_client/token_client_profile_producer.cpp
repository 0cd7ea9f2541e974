/*
 * Supplies the portal's side of an enrolment by invitation token: the form that carries the
 * signing request, and the place of the certificate in the reply. Making the key and saving the
 * certificate are left to UserProfileProducer.
 */
#include "app/client/impl/http_client/token_client_profile_producer.h"

#include "app/client/impl/http_client/portal_form.h"
#include "app/client/impl/http_client/portal_reply.h"
#include "base/configuration.h"

namespace zarvo {

namespace {

// Counted from 0 after empty lines are dropped: status, message, certificate.
constexpr size_t certLine = 2;

} // namespace

TokenClientProfileProducer::TokenClientProfileProducer(const std::string& portalHost, const std::string& email,
                                                       const std::string& password, const std::string& token)
    : UserProfileProducer(portalHost, email, password, PortalFacade::EarlierProfile::replace), token_(token)
{
}

bool TokenClientProfileProducer::submitRequest(const std::string& csr, std::string& response)
{
    PortalForm form(portalHost(), Configuration::instance->urlUserRegister(false));
    // The account's password, which the constructor handed to the base class as the key password.
    form.add("password", keyPassword());
    form.add("token", token_);
    form.add("email", email());
    form.add("csr", csr);
    return form.post(response);
}

// The event code is left unnamed because a refused reply does not change it here; only message is
// handed on to validateResponse.
bool TokenClientProfileProducer::parseResponse(const std::string& response, std::vector<std::string>& lines,
                                               size_t& certLineIndex, int&, std::string& message)
{
    lines = PortalReply(response).lines();
    certLineIndex = certLine;
    return validateResponse(lines, message, certLineIndex);
}

} // namespace zarvo
