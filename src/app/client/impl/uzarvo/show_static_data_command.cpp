#include "app/client/impl/uzarvo/show_static_data_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/uzarvo/uzarvo_request_helper.h"
#include "base/log.h"
#include "util/event.h"
#include "util/http_utils.h"
#include "util/util.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

bool ShowStaticDataCommand::handleUzarvoTaskComplete(MagicContext* context)
{
    const std::string url = context->getUrl();
    std::string host;
    if (!HttpUtils::extractHostFromUrl(url, host))
        return false;
    HtmlDeviceDriverPtr driver;
    if (!UZarvoRequestHelper::findHtmlDeviceDriver(*context, driver))
        return true;
    const std::string staticDir = driver->getStaticDir();
    std::string path;
    if (!HttpUtils::extractPathFromUrl(url, path, true)) {
        context->handleError(Event::INVALID_URL, "", "", "");
        return true;
    }
    ZLOG_TRACE << "Showing static data for element '" << path << "' (url '" << url << "')";
    if (endsWith(path, ".tpt") && path != ".tpt") {
        // The path is neither decoded nor normalised: with ".." it would
        // render another driver's or a skin's template into this page. An
        // unknown static directory would make it a path from the root.
        if (hasParentComponent(path) || staticDir.empty()) {
            context->handleError(Event::INVALID_URL, "", "", "");
            return true;
        }
        MagicDocument(*context, staticDir + "/" + path, "").render();
        return true;
    }
    return context->readMimeObjectToContext(staticDir, path);
}

} // namespace zarvo
