// "/discover_acl": the discover page for a logged-in session, else the
// login page that leads back to it.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class DiscoverWithAclCommand : public MagicCommand
{
public:
    DiscoverWithAclCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
