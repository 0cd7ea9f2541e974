// "/history_add": records a visited device host and answers the skin's logo.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class HistoryAddCommand : public MagicCommand
{
public:
    HistoryAddCommand();
    bool execute(MagicContext& context) override;

    // Answers the skin image "logo.png".
    static bool imageTrue(MagicContext& context);
};

} // namespace zarvo
