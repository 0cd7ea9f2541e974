// Renders the answer of a completed device query: as JSON, through the
// query's template, or through the generic form when the driver lacks the
// template.
#pragma once

#include "app/client/impl/uzarvo/query_instance.h"

namespace zarvo {

class MagicContext;

class DeviceRequestSuccessCommand
{
public:
    virtual ~DeviceRequestSuccessCommand();

    // True when the request was answered, with a page or an error page.
    virtual bool handleUzarvoTaskComplete(MagicContext* context, const QueryInstancePtr& instance);
};

} // namespace zarvo
