// "/check_for_update_jsonp": whether the driver bundle's firmware is newer than the device's.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class CheckForUpdateJsonp : public MagicCommand
{
public:
    CheckForUpdateJsonp();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
