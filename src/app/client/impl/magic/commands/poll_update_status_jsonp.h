// "/poll_update_status_jsonp": the firmware update's progress; can abort it.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class PollUpdateStatusJsonp : public MagicCommand
{
public:
    PollUpdateStatusJsonp();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
