// "/probe": the host's IPv4 addresses and a NAT analysis, for support.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class ProbeCommand : public MagicCommand
{
public:
    ProbeCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
