// "/read_user_settings_jsonp": the language in use as JSONP.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class ReadUserSettingsJson : public MagicCommand
{
public:
    ReadUserSettingsJson();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
