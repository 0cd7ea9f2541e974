/*
 * Shows the signup form after joining the session and setting the URL it submits to and the
 * minimum password length.
 */
#include "app/client/impl/magic/commands/prompt_signup_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"

namespace zarvo {

PromptSignupCommand::PromptSignupCommand()
    : MagicCommand("/install/signup", "New user signup", "prompt_signup.tpt", false)
{
}

bool PromptSignupCommand::execute(MagicContext& context)
{
    context.startOrJoinSession();
    context.params().set("action", context.magicPrefix() + "/install/signup/execute", false);
    context.params().set("min_password_length",
                         std::to_string(Configuration::instance->minimumPasswordLength(false)), false);
    // When this fails, true is returned without rendering the form; action and min_password_length
    // are set by then, prev_url is not.
    if (!validateMandatoryInput(context))
        return true;
    context.params().set("prev_url", context.magicPrefix() + path(), false);
    return render(context);
}

} // namespace zarvo
