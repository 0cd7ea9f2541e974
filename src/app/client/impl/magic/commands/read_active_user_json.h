// "/read_active_user_jsonp": the logged-in user's e-mail as JSONP.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class ReadActiveUserJson : public MagicCommand
{
public:
    ReadActiveUserJson();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
