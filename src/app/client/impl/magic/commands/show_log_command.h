// "/show_log": shows one file of the user data directory's "logs".
#pragma once

#include "app/client/impl/magic/magic_command.h"

#include <string>

namespace zarvo {

class ShowLogCommand : public MagicCommand
{
public:
    ShowLogCommand();
    bool execute(MagicContext& context) override;

    // "<" and ">" as entities; "&" stays as it is.
    static std::string escapeAngleBrackets(const std::string& text);
};

} // namespace zarvo
