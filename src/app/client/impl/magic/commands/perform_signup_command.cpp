/*
 * Sends a new account's e-mail and password to the portal and answers the form's script in JSON.
 * The probe is started and the session joined before the input is checked, and the portal is asked
 * last. The step that fails leaves its code and text for the error answer.
 */
#include "app/client/impl/magic/commands/perform_signup_command.h"

#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/magic/commands/jsonp_response.h"
#include "app/client/impl/magic/commands/new_account_input.h"
#include "app/client/impl/magic/commands/portal_request.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/common/connection/reachability_probe.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/event.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

PerformSignupCommand::PerformSignupCommand()
    : MagicCommand("/install/signup/execute",
                   "Action for creating private key and profile, shows greeting and target url / login link",
                   "signed_up.tpt", true)
{
    mandatoryParameters_ = {"email", "password"};
}

bool PerformSignupCommand::execute(MagicContext& context)
{
    // Runs while the portal is asked; its result only chooses the error.
    const std::shared_ptr<ReachabilityProbe> probe =
        startPortalRequest(context, Configuration::instance->urlPortalHost(false));
    int code = 0;
    std::string text;
    if (!validateInput(context, code, text))
        return makeResponse(context, context.handleErrorJson(code, text, "", ""));
    if (signup(context, code, text)) {
        Json::Value answer(Json::objectValue);
        answer["signup"] = true;
        makeResponse(context, answer);
        ZLOG_DEBUG << "Sent signup mail";
        return true;
    }
    // A failed probe outranks whatever signup left in code and text, its own INTERNAL_ERROR
    // included.
    return answerPortalFailure(context, *probe, code, text, "Signup failed");
}

// The shared check reads the mandatory parameters from the command it is given, so a change in the
// constructor takes effect here too.
bool PerformSignupCommand::validateInput(MagicContext& context, int& code, std::string& text)
{
    return validateNewAccountInput(*this, context, code, text);
}

bool PerformSignupCommand::signup(MagicContext& context, int& code, std::string& text)
{
    std::string basestation;
    if (!context.getBasestation(basestation)) {
        // The skin names no portal: a fault of the installation, not of the
        // network or the portal.
        code = Event::INTERNAL_ERROR;
        // No portal call has been made on this path to fill in code and text, so both are set
        // here.
        text = "basestation.txt";
        return false;
    }
    std::string sessionId;
    // Relies on execute having joined the session through startPortalRequest. The return value is
    // not looked at: signup goes ahead with whatever sessionId holds.
    context.getSessionId(sessionId);
    if (!PortalFacade(basestation)
             .signup(context.params().get("email"), context.params().get("password"), code, text, sessionId))
        return false;
    ZLOG_DEBUG << "Successfully sent signup message";
    return true;
}

} // namespace zarvo
