/*
 * Answers a request for the profile form: it joins the session, sets the form's parameters, checks
 * the input, then renders the template given at construction.
 */
#include "app/client/impl/magic/commands/prompt_create_profile_command.h"

#include "app/client/impl/magic/commands/profile_form_parameters.h"
#include "app/client/impl/magic/magic_context.h"

namespace zarvo {

PromptCreateProfileCommand::PromptCreateProfileCommand()
    : PromptCreateProfileCommand("/install/form",
                                 "Show the form for creating a client profile (private key and certificate)",
                                 "prompt_create_profile.tpt")
{
}

PromptCreateProfileCommand::PromptCreateProfileCommand(const std::string& path, const std::string& description,
                                                       const std::string& templateName)
    : MagicCommand(path, description, templateName, true)
{
    // Set in the constructor that the default one delegates to, so subclasses with another path
    // and template demand both as well.
    mandatoryParameters_ = {"token", "email"};
}

bool PromptCreateProfileCommand::execute(MagicContext& context)
{
    context.startOrJoinSession();
    setProfileFormParameters(context);
    // A failed check still returns true and skips rendering; the form parameters are already set
    // by then.
    if (!validateMandatoryInput(context))
        return true;
    context.params().set("prev_url", path() + context.getSessionPropagationString(), false);
    return render(context);
}

} // namespace zarvo
