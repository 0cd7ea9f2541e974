// "/show_template": renders a named template of the installed skin.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class ShowTemplateMagicCommand : public MagicCommand
{
public:
    ShowTemplateMagicCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
