// Shows a page of the device's driver without a device call: the template
// of the URL's query with empty values, or, for a path that names no query,
// the driver's static template of that name.
#pragma once

#include "app/client/impl/uzarvo/request_complete_command.h"
#include "app/client/impl/uzarvo/query_model.h"

#include <string>

namespace zarvo {

class ShowTemplateCommand : public RequestCompleteCommand
{
public:
    bool handleUzarvoTaskComplete(MagicContext* context) override;

private:
    static bool renderQueryTemplate(MagicContext* context, const QueryModelPtr& model);
    static bool renderStaticTemplate(MagicContext* context, const std::string& staticDir);
};

} // namespace zarvo
