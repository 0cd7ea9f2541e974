// "/perform_firmware_update": starts the LAN firmware update with the bundle's image.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class PerformFirmwareUpdateCommand : public MagicCommand
{
public:
    PerformFirmwareUpdateCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
