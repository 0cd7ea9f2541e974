// "/set_lang_jsonp": stores the language and answers JSONP.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class SetLangJsonCommand : public MagicCommand
{
public:
    SetLangJsonCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
