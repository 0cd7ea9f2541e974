// "/help": the commands shown in help, by path.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class HelpCommand : public MagicCommand
{
public:
    HelpCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
