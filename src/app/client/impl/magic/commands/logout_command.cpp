/*
 * Ends the login if there is one, then redirects to the "url" parameter or renders a page with a
 * link for logging in again. The logout comes first, so it has been done on both ways out.
 */
#include "app/client/impl/magic/commands/logout_command.h"

#include "app/client/impl/magic/commands/prompt_login_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/log.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

LogoutCommand::LogoutCommand() : MagicCommand("/logout", "End the current Session", "logout.tpt", false) {}

bool LogoutCommand::execute(MagicContext& context)
{
    const std::shared_ptr<SessionInterface> session = context.zarvoSession();
    if (session && session->isLoggedIn())
        session->logout();
    std::string url;
    if (context.params().get("url", url)) {
        // A logout has no reason to leave the web UI.
        context.redirect(context.linkWithin(url, LinkReach::WebUi));
        ZLOG_DEBUG << "User logged out, session gracefully ended, redirecting";
        return true;
    }
    // The command object is built just to ask for its path, so the link follows a change of that
    // path. The propagation string carries the session along.
    context.params().set("login_url", PromptLoginCommand().path() + context.getSessionPropagationString(), false);
    render(context);
    ZLOG_DEBUG << "User logged out, session gracefully ended";
    return true;
}

} // namespace zarvo
