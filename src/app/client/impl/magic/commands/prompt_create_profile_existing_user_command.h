// "/install/existing/form": the page that creates a profile for an existing
// portal account.
#pragma once

#include "app/client/impl/magic/magic_command.h"

#include <string>

namespace zarvo {

class PromptCreateProfileExistingUserCommand : public MagicCommand
{
public:
    PromptCreateProfileExistingUserCommand();
    // Hidden from help.
    PromptCreateProfileExistingUserCommand(const std::string& path, const std::string& description,
                                           const std::string& templateName);
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
