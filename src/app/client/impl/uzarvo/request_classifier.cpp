#include "app/client/impl/uzarvo/request_classifier.h"

#include "util/http_utils.h"
#include "util/util.h"

#include <boost/filesystem.hpp>

namespace zarvo {

int RequestClassifier::classifyForDriver(const HtmlDeviceDriverPtr& driver, const std::string& url)
{
    int ignored = 0;
    const QueryModelPtr model = driver->getQueryModelFromUrl(url, ignored);
    std::string path;
    std::string query;
    if (!HttpUtils::splitUrl(url, nullptr, nullptr, nullptr, &path, &query, nullptr))
        return SHOW_QUERY_LIST;
    if (path.empty() || path == "/")
        return SHOW_QUERY_LIST;
    if (query == "_show_form")
        return SHOW_FORM;
    if (model)
        return DEVICE_REQUEST;
    if (htmlDDHasStaticFile(driver, path + ".tpt"))
        return SHOW_TEMPLATE;
    if (htmlDDHasStaticFile(driver, path))
        return SHOW_STATIC_DATA;
    return NO_MATCH;
}

bool RequestClassifier::htmlDDHasStaticFile(const HtmlDeviceDriverPtr& driver, const std::string& name)
{
    const std::string staticDir = driver->getStaticDir();
    if (staticDir.empty() || hasParentComponent(name))
        return false;
    boost::system::error_code error;
    const boost::filesystem::file_type type =
        boost::filesystem::status(staticDir + "/" + name, error).type();
    return type != boost::filesystem::file_not_found && type != boost::filesystem::status_error;
}

} // namespace zarvo
