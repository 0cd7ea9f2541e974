/*
 * Sorts a device URL into one of the Kind values by testing rules in a fixed order, where the
 * first match decides. classify logs the result of doClassify, which settles POSTs and devices
 * without a driver and leaves the rest to classifyForDriver.
 */
#include "app/client/impl/uzarvo/request_classifier.h"

#include "app/client/impl/http_post/post_data_receiver_interface.h"
#include "app/client/impl/uzarvo/uzarvo_request_helper.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/http_utils.h"
#include "util/util.h"

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

int RequestClassifier::classify(const std::shared_ptr<SessionInterface>& session, const std::string& url,
                                PostDataReceiverInterface* postData)
{
    const int kind = doClassify(session, url, postData);
    ZLOG_TRACE << "Classified URL " << url << " as kind " << kind;
    return kind;
}

int RequestClassifier::doClassify(const std::shared_ptr<SessionInterface>& session, const std::string& url,
                                  PostDataReceiverInterface* postData)
{
    if (postData && postData->isPostRequest())
        return DEVICE_REQUEST;
    // The lookup's code and text are dropped, since a missing driver is an ordinary outcome here.
    int ignoredCode = 0;
    std::string ignoredText;
    const HtmlDeviceDriverPtr driver =
        UZarvoRequestHelper::findHtmlDeviceDriver(session, url, ignoredCode, ignoredText);
    if (!driver)
        return DEVICE_REQUEST;
    return classifyForDriver(driver, url);
}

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
    // Must precede the model test: a URL that names a known query would otherwise be sent to the
    // device instead of showing its form.
    if (query == "_show_form")
        return SHOW_FORM;
    if (model)
        return DEVICE_REQUEST;
    // The template goes first, so with both "/info.tpt" and "/info" present, "/info" shows the
    // template.
    if (htmlDDHasStaticFile(driver, path + ".tpt"))
        return SHOW_TEMPLATE;
    if (htmlDDHasStaticFile(driver, path))
        return SHOW_STATIC_DATA;
    return NO_MATCH;
}

bool RequestClassifier::htmlDDHasStaticFile(const HtmlDeviceDriverPtr& driver, const std::string& name)
{
    const std::string staticDir = driver->getStaticDir();
    // An empty directory would turn the path below into one that starts at the file system root.
    if (staticDir.empty() || hasParentComponent(name))
        return false;
    return existsAsAnything(staticDir + "/" + name);
}

} // namespace zarvo
