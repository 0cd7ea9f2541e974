// "/reset": asks the portal to reset an account's password.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class ResetPasswordCommand : public MagicCommand
{
public:
    ResetPasswordCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
