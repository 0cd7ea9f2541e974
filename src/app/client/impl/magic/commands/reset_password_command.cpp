#include "app/client/impl/magic/commands/reset_password_command.h"

#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/magic/commands/portal_request.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/common/connection/reachability_probe.h"
#include "util/event.h"

namespace zarvo {

ResetPasswordCommand::ResetPasswordCommand() : MagicCommand("/reset", "Reset password", "signed_up.tpt", true)
{
    mandatoryParameters_ = {"email"};
}

bool ResetPasswordCommand::execute(MagicContext& context)
{
    std::string basestation;
    if (!context.getBasestation(basestation))
        return false;
    // Runs while the portal is asked; its result only chooses the error.
    const std::shared_ptr<ReachabilityProbe> probe = startPortalRequest(context, basestation);
    if (!validateMandatoryInput(context))
        return true;
    // Any web page can make the browser load this URL, so it only asks the
    // portal and never touches the user's files: once the password is new,
    // the login with it enrols again and sets the old profile aside.
    if (PortalFacade(basestation).requestPasswordReset(context.params().get("email")))
        return render(context);
    context.handleError(probe->succeeded() ? Event::PORTAL_LOGIN_FAILURE : Event::NO_INTERNET_ACCESS, "", "", "");
    return true;
}

} // namespace zarvo
