/*
 * Puts a login check in front of the discover page. Both outcomes run another command on the same
 * context, so parameters set here reach whichever page is shown.
 */
#include "app/client/impl/magic/commands/discover_with_acl_command.h"

#include "app/client/impl/magic/commands/discover_command.h"
#include "app/client/impl/magic/commands/prompt_login_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"

namespace zarvo {

DiscoverWithAclCommand::DiscoverWithAclCommand()
    : MagicCommand("/discover_acl", "Discover available local devices", "discover.tpt", true)
{
}

bool DiscoverWithAclCommand::execute(MagicContext& context)
{
    context.params().set("acl", "jeps", false);
    context.startOrJoinSession();
    const std::shared_ptr<SessionInterface> session = context.zarvoSession();
    if (!session || !session->isLoggedIn()) {
        // Must be set before the login command runs, as it carries the path to come back to.
        context.params().set("url", path(), false);
        return PromptLoginCommand().execute(context);
    }
    return DiscoverCommand().execute(context);
}

} // namespace zarvo
