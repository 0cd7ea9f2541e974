/*
 * Looks up drivers and query models for a device URL. All models are read from the driver's XML
 * file on disk, whereas a single model comes from the driver object that the session's manager
 * supplies. The overloads taking a context wrap this: they turn a failure into an error page and
 * return false, so their caller must not answer again. Separately, a static map guarded by one
 * mutex holds models that callers add themselves; the lookups here do not consult it.
 */
#include "app/client/impl/uzarvo/uzarvo_request_helper.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/uzarvo/formatted_error_handler.h"
#include "app/client/impl/uzarvo/html_dd_manager.h"
#include "app/client/impl/uzarvo/html_device_driver_descriptor.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/event.h"
#include "util/file_utils.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

std::map<std::string, QueryModelPtr> UZarvoRequestHelper::modelCache_;
std::mutex UZarvoRequestHelper::cacheMutex_;

bool UZarvoRequestHelper::findAllQueryModels(const std::string& url, RpcInterfacePtr& models, int& code,
                                             std::string& text)
{
    std::string base;
    if (!Environment::accessInstance()->getZarvoUserDataDir(base, Configuration::instance->dataDir(false))) {
        code = Event::DATA_DIR_ACCESS_ERROR;
        return false;
    }
    std::string modelFile;
    // This step and the file read below set only the code; text is filled in only when the parser
    // yields no models.
    if (!HtmlDeviceDriverDescriptor::createForUrl(url, "")->getModelFileName(base, modelFile)) {
        code = Event::GUIREP_BAD_STRUCTURE;
        return false;
    }
    std::string xml;
    if (!readFile(modelFile, xml)) {
        ZLOG_ERROR << "Could not read XML model file: " << modelFile;
        code = Event::QUERY_MODEL_MISSING;
        return false;
    }
    // The factory receives this handler's address, so the handler has to outlive the findAll call.
    FormattedErrorHandler errors;
    models = QueryModelFactory(&errors, xml).findAll(code);
    if (!models) {
        text = "Model file was " + modelFile + ".";
        return false;
    }
    return true;
}

bool UZarvoRequestHelper::findAllQueryModels(MagicContext& context, RpcInterfacePtr& models)
{
    int code = 0;
    std::string text;
    if (findAllQueryModels(context.getUrl(), models, code, text))
        return true;
    context.handleError(code, text, "", "");
    return false;
}

HtmlDeviceDriverPtr UZarvoRequestHelper::findHtmlDeviceDriver(const std::shared_ptr<SessionInterface>& session,
                                                              const std::string& url, int& code, std::string& text)
{
    // A null session and a session without a manager are folded into one case, so a single check
    // covers both.
    const std::shared_ptr<HtmlDDManager> manager = session ? session->htmlDDManager() : nullptr;
    if (!manager) {
        ZLOG_ERROR << "No HTML device driver manager for " << url;
        code = Event::INTERNAL_ERROR;
        return nullptr;
    }
    return manager->getHtmlDeviceDriver(url, code, text);
}

bool UZarvoRequestHelper::findHtmlDeviceDriver(MagicContext& context, HtmlDeviceDriverPtr& driver)
{
    int code = 0;
    std::string text;
    driver = findHtmlDeviceDriver(context.zarvoSession(), context.getUrl(), code, text);
    if (driver)
        return true;
    context.handleError(code, text, "", "");
    return false;
}

bool UZarvoRequestHelper::findQueryModel(MagicContext& context, QueryModelPtr& model)
{
    HtmlDeviceDriverPtr driver;
    if (!findHtmlDeviceDriver(context, driver))
        return false;
    int code = 0;
    model = driver->getQueryModelFromUrl(context.getUrl(), code);
    if (!model) {
        // The driver may fail without setting a code. Zero is then replaced, so the error page
        // gets a real event code.
        context.handleError(code != 0 ? code : Event::QUERY_MODEL_NO_SUCH_REQUEST, "", "", "");
        return false;
    }
    return true;
}

QueryModelPtr UZarvoRequestHelper::findCachedQueryModel(const std::string& host, const std::string& path)
{
    // The key must be built exactly as in addQueryModelToCache: host "dev1" and path "status" give
    // "dev1/status", while a path with a leading slash gives "dev1//status", a different entry.
    const std::string key = host + "/" + path;
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const auto found = modelCache_.find(key);
    if (found == modelCache_.end()) {
        ZLOG_DEBUG << "No cached query model found for " << key;
        return nullptr;
    }
    ZLOG_DEBUG << "Using cached query model for " << key;
    // The pointer is copied out before the lock is released, so a concurrent replacement cannot
    // disturb the copy.
    return found->second;
}

void UZarvoRequestHelper::addQueryModelToCache(const std::string& host, const std::string& path,
                                               const QueryModelPtr& model)
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    // An existing entry for the key is replaced. Entries are not removed otherwise, so the map
    // grows with the number of distinct keys.
    modelCache_[host + "/" + path] = model;
}

} // namespace zarvo
