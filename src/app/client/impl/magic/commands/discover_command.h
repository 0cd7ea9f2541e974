// "/discover": the devices on the local network, the home page and the
// recently visited hosts.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class DiscoverCommand : public MagicCommand
{
public:
    DiscoverCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
