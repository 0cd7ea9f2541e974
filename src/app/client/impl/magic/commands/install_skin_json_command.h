// "/install_skin": answers status 0 to the page; installs nothing.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class InstallSkinJsonCommand : public MagicCommand
{
public:
    InstallSkinJsonCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
