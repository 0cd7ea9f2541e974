/*
 * Enrols a profile through the portal and answers the form in JSON. The request passes through the
 * start of the probe, the input check, the enrolment and a login, in that order. The code and
 * detail filled in by the check or the enrolment travel back through execute into the error
 * answer. The outcome of the login goes to the log and does not change the answer.
 */
#include "app/client/impl/magic/commands/perform_create_profile_command.h"

#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/magic/commands/jsonp_response.h"
#include "app/client/impl/magic/commands/new_account_input.h"
#include "app/client/impl/magic/commands/portal_request.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "app/common/connection/reachability_probe.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/http_utils.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// Takes the scheme from the request's own url, so that the default target keeps to the scheme the
// page was loaded by; the configured scheme is the fallback.
std::string requestScheme(MagicContext& context)
{
    std::string scheme;
    if (HttpUtils::extractPrefixFromUrl(context.getUrl(), scheme))
        return scheme;
    return Configuration::instance->urlScheme(false);
}

void logInWithNewProfile(MagicContext& context)
{
    const std::shared_ptr<SessionInterface> session = context.zarvoSession();
    // A code of its own, so that the login's result cannot replace the enrolment's code, which
    // execute still needs for its answer.
    int code = 0;
    const std::string email = context.params().get("email");
    if (!session || !session->login(email, context.params().get("password"), code, false,
                                    boost::shared_ptr<ControllerResolver>(), 0)) {
        ZLOG_WARN << "Could not log in using newly created profile";
        return;
    }
    ZLOG_DEBUG << "Successfully logged in using profile " << email;
}

} // namespace

PerformCreateProfileCommand::PerformCreateProfileCommand()
    : MagicCommand("/install/execute",
                   "Action for creating private key and profile, shows greeting and target url / login link",
                   "perform_create_profile.tpt", true)
{
    mandatoryParameters_ = {"email", "password"};
}

bool PerformCreateProfileCommand::execute(MagicContext& context)
{
    std::string basestation;
    if (!context.getBasestation(basestation))
        return false;
    // Runs while the enrolment goes on; its result only chooses the error.
    const std::shared_ptr<ReachabilityProbe> probe = startPortalRequest(context, basestation);
    if (!context.params().isset("url"))
        context.params().set("url", requestScheme(context) + "://self/show_home_page", false);
    int code = 0;
    std::string detail;
    if (!validateInput(context, code, detail))
        return makeResponse(context, context.handleErrorJson(code, detail, "", ""));
    const bool created = createProfile(context, code, detail);
    if (created)
        ZLOG_DEBUG << "Profile successfully created";
    logInWithNewProfile(context);
    if (created) {
        ZLOG_DEBUG << "PerformCreateProfileCommand succeeded";
        Json::Value answer(Json::objectValue);
        answer["profile_created"] = true;
        return makeResponse(context, answer);
    }
    return answerPortalFailure(context, *probe, code, detail, "Signup/create profile failed");
}

// Passing the command itself lets the shared check use this command's mandatoryParameters_.
bool PerformCreateProfileCommand::validateInput(MagicContext& context, int& code, std::string& detail)
{
    return validateNewAccountInput(*this, context, code, detail);
}

bool PerformCreateProfileCommand::createProfile(MagicContext& context, int& code, std::string& detail)
{
    std::string basestation;
    if (!context.getBasestation(basestation))
        return false;
    PortalFacade portal(basestation);
    const std::string email = context.params().get("email");
    const std::string password = context.params().get("password");
    std::string token;
    // A token that is present and not empty selects the enrolment by invitation. A missing or
    // empty token selects the one for an existing account, which takes the password twice and
    // replaces an earlier profile.
    const bool created = context.params().get("token", token) && !token.empty()
                             ? portal.createClientProfile(email, password, token, code, detail)
                             : portal.createClientProfileExistingUser(email, password, password, code, detail,
                                                                      PortalFacade::EarlierProfile::replace);
    // The error page is handled here; execute then writes the JSON answer from the same code and
    // detail.
    if (!created)
        context.handleError(code, detail, "", "");
    return created;
}

} // namespace zarvo
