// Answers "?_show_form": the skin's generic input form of the URL's query.
#pragma once

#include "app/client/impl/uzarvo/request_complete_command.h"

namespace zarvo {

class ShowFormCommand : public RequestCompleteCommand
{
public:
    bool handleUzarvoTaskComplete(MagicContext* context) override;
};

} // namespace zarvo
