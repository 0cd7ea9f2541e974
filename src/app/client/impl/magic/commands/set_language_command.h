// "/set_lang": stores the language and shows "set_lang.tpt".
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class SetLanguageCommand : public MagicCommand
{
public:
    SetLanguageCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
