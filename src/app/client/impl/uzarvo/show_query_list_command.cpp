/*
 * Answers a device's root URL in one of two ways. If the driver's static directory holds a default
 * page, the context's URL is rewritten to name that file and ShowStaticDataCommand serves it.
 * Otherwise the driver's queries and their descriptions go into the context as "query_map" for the
 * list_queries.tpt view.
 */
#include "app/client/impl/uzarvo/show_query_list_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/uzarvo/magic_rendering_helper.h"
#include "app/client/impl/uzarvo/show_static_data_command.h"
#include "app/client/impl/uzarvo/uzarvo_request_helper.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/http_utils.h"

#include <map>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

bool ShowQueryListCommand::handleUzarvoTaskComplete(MagicContext* context)
{
    std::string host;
    if (!HttpUtils::extractHostFromUrl(context->getUrl(), host))
        return false;
    HtmlDeviceDriverPtr driver;
    if (!UZarvoRequestHelper::findHtmlDeviceDriver(*context, driver))
        return true;
    const std::string staticDir = driver->getStaticDir();
    std::string file;
    if (defaultPageExists(staticDir, context->getUrl(), file)) {
        // The static data command reads the file name from the context's URL, so the URL must
        // change before the call: for host "dev1" and "index.html" it becomes the protocol prefix
        // followed by "dev1/index.html".
        context->setUrl(Configuration::instance->protocolPrefix() + host + "/" + file);
        return ShowStaticDataCommand().handleUzarvoTaskComplete(context);
    }
    MagicRenderingHelper helper(context);
    if (!helper.populateHostSymbol())
        return false;
    RpcInterfacePtr models;
    if (!UZarvoRequestHelper::findAllQueryModels(*context, models))
        return true;
    std::map<std::string, std::string> descriptions;
    for (const auto& model : *models)
        descriptions[model.first] = model.second->description_;
    context->params().set("query_map", descriptions);
    return helper.renderPluginView("list_queries.tpt");
}

bool ShowQueryListCommand::defaultPageExists(const std::string& staticDir, const std::string& url, std::string& file)
{
    (void)url;
    // The order is the precedence: with both index.tpt and index.html present, the template wins.
    for (const char* name : {"index.tpt", "index.html", "index.htm"}) {
        if (existsAsAnything(staticDir + "/" + name)) {
            file = name;
            return true;
        }
    }
    ZLOG_DEBUG << "No default file (index.{tpt|htm|html}) found in " << staticDir << "/";
    return false;
}

} // namespace zarvo
