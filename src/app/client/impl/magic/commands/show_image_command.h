// "/show_image": serves the installed skin's "images/" + name.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class ShowImageCommand : public MagicCommand
{
public:
    ShowImageCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
