// "/install_html_dd": downloads and installs a host's HTML device driver bundle.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class InstallHtmlDdCommand : public MagicCommand
{
public:
    InstallHtmlDdCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
