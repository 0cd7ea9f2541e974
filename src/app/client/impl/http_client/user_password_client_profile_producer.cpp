/*
 * Supplies the portal's side of an enrolment for an existing account. The signing request goes to
 * the same registration path as with a token, but the portal password takes the token's place as
 * proof of the account. The key password goes to the base class and is not part of the form.
 */
#include "app/client/impl/http_client/user_password_client_profile_producer.h"

#include "app/client/impl/http_client/portal_form.h"
#include "app/client/impl/http_client/portal_reply.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/event.h"

ZARVO_LOG_MODULE(APP);

namespace zarvo {

namespace {

// Index of the third non-empty line, after status and message.
constexpr size_t clientCertLine = 2;

} // namespace

UserPasswordClientProfileProducer::UserPasswordClientProfileProducer(const std::string& portalHost,
                                                                     const std::string& email,
                                                                     const std::string& keyPassword,
                                                                     const std::string& portalPassword,
                                                                     PortalFacade::EarlierProfile earlierProfile)
    : UserProfileProducer(portalHost, email, keyPassword, earlierProfile), portalPassword_(portalPassword)
{
}

bool UserPasswordClientProfileProducer::submitRequest(const std::string& csr, std::string& response)
{
    PortalForm form(portalHost(), Configuration::instance->urlUserRegister(false));
    // Must be the portal password: keyPassword() belongs to the local key and may differ from it.
    form.add("password", portalPassword_);
    form.add("email", email());
    form.add("csr", csr);
    // Log files reach support and the web UI's log page: never the password.
    ZLOG_AT(LogMask::user3) << "Submitting CSR: [" << form.maskedBody("password") << "]";
    return form.post(response);
}

bool UserPasswordClientProfileProducer::parseResponse(const std::string& response, std::vector<std::string>& lines,
                                                      size_t& certLineIndex, int& eventCode, std::string& message)
{
    lines = PortalReply(response).lines();
    certLineIndex = clientCertLine;
    if (validateResponse(lines, message, certLineIndex))
        return true;
    // Set for every reply that validateResponse turns down, whatever the cause; the finer reason
    // can only be in message. On success eventCode is not touched.
    eventCode = Event::PORTAL_LOGIN_FAILURE;
    return false;
}

} // namespace zarvo
