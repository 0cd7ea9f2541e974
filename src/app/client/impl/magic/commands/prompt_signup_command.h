// "/install/signup": the form for a new portal account.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class PromptSignupCommand : public MagicCommand
{
public:
    PromptSignupCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
