// "/install/execute": enrols a certificate through the portal, by invitation
// token or for an existing account, and logs in with it.
#pragma once

#include "app/client/impl/magic/magic_command.h"

#include <string>

namespace zarvo {

class PerformCreateProfileCommand : public MagicCommand
{
public:
    PerformCreateProfileCommand();
    // False without answering when the skin names no portal host.
    bool execute(MagicContext& context) override;

    bool validateInput(MagicContext& context, int& code, std::string& detail);
    bool createProfile(MagicContext& context, int& code, std::string& detail);
};

} // namespace zarvo
