// Serves a file of the device driver's static directory: a ".tpt" file
// rendered as a template, any other file with the MIME type of its
// extension.
#pragma once

#include "app/client/impl/uzarvo/request_complete_command.h"

namespace zarvo {

class ShowStaticDataCommand : public RequestCompleteCommand
{
public:
    bool handleUzarvoTaskComplete(MagicContext* context) override;
};

} // namespace zarvo
