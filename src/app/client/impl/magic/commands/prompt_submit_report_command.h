// "/prompt_submit_report": a support report form with version, platform, e-mail,
// NAT analysis and the end of the current log file.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace zarvo {

class PromptSubmitReportCommand : public MagicCommand
{
public:
    PromptSubmitReportCommand();
    bool execute(MagicContext& context) override;
};

} // namespace zarvo
