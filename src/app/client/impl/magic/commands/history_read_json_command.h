// "/history_read_jsonp": the connect history as JSONP.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class HistoryReadJsonCommand : public MagicCommand
{
public:
    HistoryReadJsonCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
