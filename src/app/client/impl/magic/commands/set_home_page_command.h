// "/set_home_page": stores the home page URL in the user data directory's
// "homepage.txt".
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class SetHomePageCommand : public MagicCommand
{
public:
    SetHomePageCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
