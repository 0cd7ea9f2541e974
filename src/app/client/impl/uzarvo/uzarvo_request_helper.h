// Finds the query models of a device's installed driver for the pages that
// need them without a device call, and keeps a process-wide cache of models
// by host and path. The forms taking a context answer a failure themselves
// with the context's error page.
#pragma once

#include "app/client/impl/uzarvo/html_device_driver.h"
#include "app/client/impl/uzarvo/query_model.h"

#include <map>
#include <mutex>
#include <string>

namespace zarvo {

class MagicContext;
class SessionInterface;

class UZarvoRequestHelper
{
public:
    // Reads and parses the installed model file anew on every call. An
    // unreadable file gives 2000066.
    static bool findAllQueryModels(const std::string& url, RpcInterfacePtr& models, int& code, std::string& text);
    static bool findAllQueryModels(MagicContext& context, RpcInterfacePtr& models);

    // The session's driver for the URL's host, through its driver manager.
    // A session without one (or no session) gives 2000025.
    static HtmlDeviceDriverPtr findHtmlDeviceDriver(const std::shared_ptr<SessionInterface>& session,
                                                    const std::string& url, int& code, std::string& text);
    // The driver for the context's URL; without one the context's error page
    // answers the request.
    static bool findHtmlDeviceDriver(MagicContext& context, HtmlDeviceDriverPtr& driver);
    // The model named by the context's URL path.
    static bool findQueryModel(MagicContext& context, QueryModelPtr& model);

    static QueryModelPtr findCachedQueryModel(const std::string& host, const std::string& path);
    static void addQueryModelToCache(const std::string& host, const std::string& path, const QueryModelPtr& model);

private:
    static std::map<std::string, QueryModelPtr> modelCache_;
    static std::mutex cacheMutex_;
};

} // namespace zarvo
