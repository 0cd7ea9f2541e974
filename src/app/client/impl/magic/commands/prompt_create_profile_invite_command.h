// "/invite/form": the profile form of an invited client, with its own page.
#pragma once

#include "app/client/impl/magic/commands/prompt_create_profile_command.h"

namespace zarvo {

class PromptCreateProfileInviteCommand : public PromptCreateProfileCommand
{
public:
    PromptCreateProfileInviteCommand()
        : PromptCreateProfileCommand(
              "/invite/form",
              "Show the form for creating an invited client's profile (private key and certificate)",
              "prompt_create_profile_invite.tpt")
    {
    }
};

} // namespace zarvo
