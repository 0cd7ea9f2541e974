// "/read_homepage_jsonp": the home page URL as JSONP.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class ReadHomePageJson : public MagicCommand
{
public:
    ReadHomePageJson();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
