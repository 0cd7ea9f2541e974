#include "app/client/impl/magic/commands/perform_login_command.h"

#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/magic/commands/jsonp_response.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/log.h"
#include "util/event.h"

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

bool sessionLogin(MagicContext& context, int& code)
{
    const std::shared_ptr<SessionInterface> session = context.zarvoSession();
    if (!session)
        return false;
    return session->login(context.params().get("email"), context.params().get("password"), code, true,
                          boost::shared_ptr<ControllerResolver>(), 0);
}

// Any page can load this command by a script element, and the callback
// would hand the page whatever the answer holds: the session key goes only
// into an answer that no script can take. A skin that logs in by script
// gets the key from the application.
Json::Value loginAnswer(MagicContext& context)
{
    Json::Value answer(Json::objectValue);
    if (!context.params().isset("callback"))
        answer["session_key"] = context.zarvoSession()->getSessionKey();
    return answer;
}

// After a password reset the stored key still needs the old password: a
// login with another one enrols again, which the portal signs only for the
// account's password. The guest's key has none to reset.
bool keyRefusedThePassword(MagicContext& context, int code)
{
    return code == Event::CERT_INVALID_PSW && context.params().get("email") != MagicCommand::guestProfile;
}

} // namespace

const char* const PerformLoginCommand::guestEmail = "guest@zarvo.invalid";

PerformLoginCommand::PerformLoginCommand()
    : MagicCommand("/login/execute", "Action for logging into zarvo network", "perform_login.tpt", true)
{
    mandatoryParameters_ = {"email", "password"};
}

bool PerformLoginCommand::execute(MagicContext& context)
{
    context.startOrJoinSession();
    int code = 0;
    std::string detail;
    std::string email;
    const bool hasEmail = context.params().get("email", email);
    bool valid = true;
    if (hasEmail && email == guestEmail)
        context.params().set("email", guestProfile, false);
    else if (!hasEmail || email != guestProfile)
        valid = validateMandatoryInputNoEmptyParams(context, code, detail);
    if (!valid)
        return makeResponse(context, context.handleErrorJson(code, detail, "", ""));
    if (!login(context, code, detail)) {
        if (code == 0)
            code = Event::GENERIC_LOGIN_FAIL;
        return makeResponse(context, context.handleErrorJson(code, detail, "", ""));
    }
    std::string redirectUrl;
    context.params().get("redirect_url", redirectUrl);
    ZLOG_TRACE << "Logged in, redirecting to " << redirectUrl;
    return makeResponse(context, loginAnswer(context));
}

bool PerformLoginCommand::login(MagicContext& context, int& code, std::string& detail)
{
    if (sessionLogin(context, code)) {
        ZLOG_DEBUG << "Successfully logged in using profile " << context.params().get("email");
        render(context);
        return true;
    }
    if (code == Event::CERT_ID_NOT_FOUND)
        return tryCreateProfile(context, code, detail);
    if (!keyRefusedThePassword(context, code))
        return false;
    // A mistyped password, which the portal refuses too, still reads as the
    // key's refusal.
    int enrolmentCode = 0;
    std::string enrolmentDetail;
    return tryCreateProfile(context, enrolmentCode, enrolmentDetail);
}

bool PerformLoginCommand::tryCreateProfile(MagicContext& context, int& code, std::string& detail)
{
    std::string basestation;
    if (!context.getBasestation(basestation)) {
        ZLOG_ERROR << "Could not get basestation from context";
        return false;
    }
    const std::string email = context.params().get("email");
    const std::string password = context.params().get("password");
    // A profile whose key the password did not open is set aside, not
    // replaced, and only once the portal has signed for that password.
    if (!PortalFacade(basestation)
             .createClientProfileExistingUser(email, password, password, code, detail,
                                              PortalFacade::EarlierProfile::setAside)) {
        ZLOG_ERROR << "Could not create profile for existing user " << email << ", ec=" << code;
        return false;
    }
    if (!sessionLogin(context, code)) {
        ZLOG_ERROR << "Could not login after account creation, ec=" << code;
        return false;
    }
    return true;
}

} // namespace zarvo
