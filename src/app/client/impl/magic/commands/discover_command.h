// "/discover": the devices on the local network, the home page and the
// recently visited hosts.
#pragma once

#include "app/client/impl/magic/magic_command.h"

#include <string>

namespace zarvo {

class DiscoverCommand : public MagicCommand
{
public:
    DiscoverCommand();
    bool execute(MagicContext& context) override;

    // True for an id that can stand as the host of a device URL: letters,
    // digits, "-", "." and "_" only. Ids come from whoever answers on the
    // LAN, and the page writes them into its HTML as they are.
    static bool isListableDeviceId(const std::string& id);
};

} // namespace zarvo
