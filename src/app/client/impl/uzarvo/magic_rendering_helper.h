// Prepares and renders the pages that answer device requests: fills the
// request context's parameters with the symbols of device pages (query,
// user, connection, form rows, request and response values), finds a
// query's template in the device's driver, and renders driver or skin
// templates. Made on the stack for one rendering.
#pragma once

#include "app/client/impl/uzarvo/html_device_driver_descriptor.h"
#include "app/client/impl/uzarvo/query_instance.h"

#include <string>

namespace zarvo {

class MagicContext;

class MagicRenderingHelper
{
public:
    explicit MagicRenderingHelper(MagicContext* context);

    // "_query", "_description", "_email", the connection's "_hw_version" and
    // "_connection_type" when there is one, and "_host". False for an empty
    // model or a URL without host.
    bool populateCommonSymbols(const QueryModelPtr& model);
    bool populateHostSymbol();
    // Each response value as a symbol of its own name, and the hashes
    // "_RESPONSE" and "_REQUEST".
    bool populateMapSymbols(const QueryInstancePtr& instance);
    // "input_rows" of the generic form, "show_legend" when there are any.
    bool populateInputRowsFromRequest(const QueryModelPtr& model);
    bool populateOutputRowsFromResponse(const QueryInstancePtr& instance);

    bool renderView(const std::string& path);
    bool renderUserView(const std::string& name);
    bool renderPluginView(const std::string& name);

    // The template of a query in the driver's "zarvo" directory. A name from
    // the device that would leave that directory gives an empty path, which
    // names no file: callers then show the generated form.
    static bool calcUserTemplatePath(const std::string& url, const std::string& name, std::string& path);
    bool calcPluginTemplatePath(const std::string& name, std::string& path);
    // With the hardware version and driver URL of the cached connection to
    // the host, when there is one.
    static HtmlDeviceDriverDescriptorPtr createHtmlDdDescriptor(MagicContext& context, const std::string& host);

private:
    MagicContext* context_;
};

} // namespace zarvo
