/*
 * Fills the page's parameters first and renders last, since the template takes its values from the
 * same context.
 */
#include "app/client/impl/magic/commands/about_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "base/configuration.h"

namespace zarvo {

AboutCommand::AboutCommand() : MagicCommand("/about", "Show version info and more", "about.tpt", false) {}

bool AboutCommand::execute(MagicContext& context)
{
    // This text stays on the page when there is no session or nobody is logged in; the pointer is
    // tested before it is used.
    std::string email = "(not logged in)";
    const std::shared_ptr<SessionInterface> session = context.zarvoSession();
    if (session && session->isLoggedIn())
        session->getLastUsedEmail(email);
    context.params().set("email", email, false);
    context.params().set("domain", Configuration::instance->urlPortalDomain(false), false);
    return render(context);
}

} // namespace zarvo
