/*
 * Renders the profile form without a check of the input, since no parameter is demanded here;
 * joining the session and setting the form parameters come first.
 */
#include "app/client/impl/magic/commands/prompt_create_profile_existing_user_command.h"

#include "app/client/impl/magic/commands/profile_form_parameters.h"
#include "app/client/impl/magic/magic_context.h"

namespace zarvo {

PromptCreateProfileExistingUserCommand::PromptCreateProfileExistingUserCommand()
    : MagicCommand("/install/existing/form", "Create key/cert for existing user",
                   "prompt_create_profile_existing_user.tpt", false)
{
}

PromptCreateProfileExistingUserCommand::PromptCreateProfileExistingUserCommand(const std::string& path,
                                                                               const std::string& description,
                                                                               const std::string& templateName)
    : MagicCommand(path, description, templateName, true)
{
}

bool PromptCreateProfileExistingUserCommand::execute(MagicContext& context)
{
    context.startOrJoinSession();
    setProfileFormParameters(context);
    // Built from the magic prefix and the command's own path, without the session string that the
    // token form appends.
    context.params().set("prev_url", context.magicPrefix() + path(), false);
    return render(context);
}

} // namespace zarvo
