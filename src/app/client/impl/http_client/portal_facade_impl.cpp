/*
 * Runs the account operations against the portal. Sign-up and password reset are single form posts
 * made here: sign-up also reads the reply, turns the portal's status into an event code and hands
 * on its message, while reset goes by the HTTP result alone. The three enrolments each build a
 * profile producer for one call and leave the work to its createProfile. Nothing but the host is
 * kept between calls, so they may come in any order.
 */
#include "app/client/impl/http_client/portal_facade_impl.h"

#include "app/client/impl/http_client/portal_form.h"
#include "app/client/impl/http_client/portal_reply.h"
#include "app/client/impl/http_client/token_client_profile_producer.h"
#include "app/client/impl/http_client/user_password_client_profile_producer.h"
#include "app/client/impl/http_client/user_password_device_profile_producer.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/event.h"

ZARVO_LOG_MODULE(APP);

namespace zarvo {

namespace {

// The portal's sign-up statuses that are refusals, with our event codes.
int signupRefusalEvent(int32_t status)
{
    switch (status) {
    case 1:
        return Event::INTERNAL_ERROR;
    case 2:
        return Event::INVALID_EMAIL_ADDRESS;
    case 3:
        return Event::EMAIL_ADDRESS_IN_USE;
    case 4:
    case 5:
        return Event::SYSTEM_ERROR;
    // OK means "no mapping" here, not success: status 0 never gets this far, because answerSignup
    // returns before the lookup. A status of 9, say, ends here and leaves the INTERNAL_ERROR that
    // signup set.
    default:
        return Event::OK;
    }
}

} // namespace

PortalFacadeImpl::PortalFacadeImpl(const std::string& portalHost) : portalHost_(portalHost) {}

bool PortalFacadeImpl::signup(const std::string& email, const std::string& password, int& eventCode,
                              std::string& message, const std::string& magicSessionId)
{
    // Set first, as the fallback for the paths that choose no code of their own: no usable reply,
    // and a status without a mapping. It is still there after a success, so only the return value
    // tells the outcome.
    eventCode = Event::INTERNAL_ERROR;
    PortalForm form(portalHost_, Configuration::instance->urlSignup(false));
    form.add("email", email);
    form.add("password", password);
    // Without a session id the field is left out altogether, not sent empty.
    if (!magicSessionId.empty())
        form.add("sessionid", magicSessionId);
    std::string body;
    // A failed transfer, an HTTP status outside 200 to 299 and an empty body all end here, with
    // the same message.
    if (!form.post(body) || body.empty()) {
        message = "Empty response from server.";
        ZLOG_ERROR << "parse failed: " << message;
        return false;
    }
    ZLOG_DEBUG << "Got response from signup server: " << body;
    const PortalReply reply(body);
    int32_t status = 0;
    if (!reply.status(status)) {
        eventCode = Event::PORTAL_LOGIN_FAILURE;
        ZLOG_ERROR << "Malformed status code from server: " << reply.line(0);
        return false;
    }
    // Taken before answerSignup, which logs it; a reply with only a status line gives an empty
    // message.
    message = reply.line(1);
    return answerSignup(email, status, eventCode, message);
}

bool PortalFacadeImpl::answerSignup(const std::string& email, int32_t status, int& eventCode,
                                    const std::string& message)
{
    if (status == 0) {
        ZLOG_TRACE << "Successfully requested account creation for user " << email;
        return true;
    }
    const int refusal = signupRefusalEvent(status);
    if (refusal == Event::OK) {
        ZLOG_ERROR << "Unexpected error " << status << " from server: " << message;
        return false;
    }
    // Status 3, for example, becomes EMAIL_ADDRESS_IN_USE, while message keeps the portal's own
    // text.
    eventCode = refusal;
    ZLOG_ERROR << "Sign up failed - portal error code " << status << " (zarvo ec " << eventCode << "): " << message;
    return false;
}

bool PortalFacadeImpl::requestPasswordReset(const std::string& email)
{
    PortalForm form(portalHost_, Configuration::instance->urlReset(false));
    form.add("email", email);
    std::string ignored;
    const bool accepted = form.post(ignored);
    ZLOG_TRACE << "Sent password reset request for user " << email << " to " << form.url();
    return accepted;
}

bool PortalFacadeImpl::createClientProfile(const std::string& email, const std::string& password,
                                           const std::string& token, int& eventCode, std::string& message)
{
    TokenClientProfileProducer producer(portalHost_, email, password, token);
    return producer.createProfile(eventCode, message);
}

bool PortalFacadeImpl::createClientProfileExistingUser(const std::string& email, const std::string& keyPassword,
                                                       const std::string& portalPassword, int& eventCode,
                                                       std::string& message,
                                                       PortalFacade::EarlierProfile earlierProfile)
{
    UserPasswordClientProfileProducer producer(portalHost_, email, keyPassword, portalPassword, earlierProfile);
    return producer.createProfile(eventCode, message);
}

bool PortalFacadeImpl::createDevice(const std::string& email, const std::string& keyPassword,
                                    const std::string& portalPassword, const std::string& description,
                                    std::string& hostName, int& eventCode, std::string& message)
{
    UserPasswordDeviceProfileProducer producer(portalHost_, email, keyPassword, portalPassword, description);
    // The host name is known only once this same producer has parsed the reply, so createProfile
    // must come first. When it fails, hostName is left as it was.
    if (!producer.createProfile(eventCode, message))
        return false;
    return producer.getGeneratedHostname(hostName);
}

} // namespace zarvo
