// "/about": the version page with the logged-in e-mail and the portal domain.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class AboutCommand : public MagicCommand
{
public:
    AboutCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
