// "/show_error": the error page of a failed request, built from its event
// code and the failed URL.
#pragma once

#include "app/client/impl/magic/magic_command.h"

#include <cstdint>
#include <string>

namespace zarvo {

class ShowErrorCommand : public MagicCommand
{
public:
    ShowErrorCommand();
    bool execute(MagicContext& context) override;

    // scheme://self/show_error?event=<code>&details=<the encoded URL>; the
    // configured scheme when the URL has none.
    static std::string createUrl(int32_t code, const std::string& url);
};

} // namespace zarvo
