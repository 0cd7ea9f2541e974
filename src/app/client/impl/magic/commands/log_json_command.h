// "/log_jsonp": writes a line from a page into the client's log.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class LogJsonCommand : public MagicCommand
{
public:
    LogJsonCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
