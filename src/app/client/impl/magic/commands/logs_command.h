// "/logs": the ".txt" files of the user data directory's "logs".
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class LogsCommand : public MagicCommand
{
public:
    LogsCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
