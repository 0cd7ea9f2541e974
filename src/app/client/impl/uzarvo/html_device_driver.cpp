/*
 * Turns an installed bundle into query models and a manifest in memory and finds a model by URL
 * path or name. The constructor only settles the base directory and leaves both empty, so reload
 * must succeed before lookups can find anything.
 */
#include "app/client/impl/uzarvo/html_device_driver.h"

#include "app/client/impl/uzarvo/formatted_error_handler.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/event.h"
#include "util/file_utils.h"
#include "util/http_utils.h"

#include <boost/filesystem.hpp>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

HtmlDeviceDriver::HtmlDeviceDriver(const HtmlDeviceDriverDescriptorPtr& descriptor)
    : queryModels_(std::make_shared<RpcInterface>()), manifest_(std::make_shared<UZarvoManifest>()),
      descriptor_(descriptor)
{
    Environment::accessInstance()->getZarvoUserDataDir(baseDir_, Configuration::instance->dataDir(false));
}

bool HtmlDeviceDriver::reload(int& code, std::string& text)
{
    std::string modelFile;
    std::string xml;
    if (!descriptor_->getModelFileName(baseDir_, modelFile) || !readFile(modelFile, xml)) {
        ZLOG_ERROR << "Could not read XML model file: " << modelFile;
        code = Event::QUERY_MODEL_MISSING;
        return false;
    }
    FormattedErrorHandler errors;
    RpcInterfacePtr models = QueryModelFactory(&errors, xml).findAll(code);
    if (!models)
        return false;
    // A later failure leaves these new models in place, so a driver whose reload returned false
    // must be dropped, as the manager does.
    queryModels_ = models;
    std::string manifestFile;
    if (!descriptor_->getManifestFileName(baseDir_, manifestFile, code))
        return false;
    manifest_ = std::make_shared<UZarvoManifest>();
    boost::system::error_code error;
    const boost::filesystem::file_type type = boost::filesystem::status(manifestFile, error).type();
    // The manifest is optional: the empty one made above stays and the reload succeeds. A failed
    // status query also ends here, since the error_code overload reports it instead of throwing.
    if (type == boost::filesystem::file_not_found || type == boost::filesystem::status_error)
        return true;
    return manifest_->readFromFile(manifestFile, code, text);
}

QueryModelPtr HtmlDeviceDriver::getQueryModelFromUrl(const std::string& url, int& code) const
{
    std::string path;
    if (!HttpUtils::extractPathFromUrl(url, path, false) || path.empty()) {
        code = Event::INVALID_URL;
        return nullptr;
    }
    // Path "/a/b" looks up "a/b"; path[0] exists because an empty path was turned away above.
    return getQueryModel(path[0] == '/' ? path.substr(1) : path);
}

QueryModelPtr HtmlDeviceDriver::getQueryModel(const std::string& name) const
{
    const auto found = queryModels_->find(name);
    return found == queryModels_->end() ? nullptr : found->second;
}

std::string HtmlDeviceDriver::getStaticDir() const
{
    std::string dir;
    // On failure dir is left untouched and therefore empty.
    descriptor_->getStaticSubDirName(baseDir_, dir);
    return dir;
}

} // namespace zarvo
