// "/install/signup/execute": sends a new account to the portal and answers
// the form's script.
#pragma once

#include "app/client/impl/magic/magic_command.h"

#include <string>

namespace zarvo {

class PerformSignupCommand : public MagicCommand
{
public:
    PerformSignupCommand();
    bool execute(MagicContext& context) override;

    bool validateInput(MagicContext& context, int& code, std::string& text);
    bool signup(MagicContext& context, int& code, std::string& text);
};

} // namespace zarvo
