// "/install/form": the page that creates a profile with an invitation token.
#pragma once

#include "app/client/impl/magic/magic_command.h"

#include <string>

namespace zarvo {

class PromptCreateProfileCommand : public MagicCommand
{
public:
    PromptCreateProfileCommand();
    // Hidden from help, like the default form.
    PromptCreateProfileCommand(const std::string& path, const std::string& description,
                               const std::string& templateName);
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
