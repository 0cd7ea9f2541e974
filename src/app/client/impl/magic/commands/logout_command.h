// "/logout": ends the session's login, then redirects or shows the logout page.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class LogoutCommand : public MagicCommand
{
public:
    LogoutCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
