// "/login/form": the login page with the known profiles and the action URL.
#pragma once

#include "app/client/impl/magic/magic_command.h"

#include <list>
#include <string>

namespace zarvo {

class PromptLoginCommand : public MagicCommand
{
public:
    PromptLoginCommand();
    bool execute(MagicContext& context) override;

    // The ids of every user profile of the certificate store, ascending.
    bool lookupDefaultUserNames(std::list<std::string>& names);
    // Only "guest" survives, and only when it was there.
    static void removeAllButGuest(std::list<std::string>& names);
};

} // namespace zarvo
