// One loaded HTML device driver: the query models and the manifest of an
// installed bundle, and the descriptor it was made from. Unchanged after a
// successful reload, so request threads and the refresher share it freely.
#pragma once

#include "app/client/impl/uzarvo/html_device_driver_descriptor.h"
#include "app/client/impl/uzarvo/query_model.h"
#include "app/client/impl/uzarvo/uzarvo_manifest.h"

#include <memory>
#include <string>

namespace zarvo {

class HtmlDeviceDriver
{
public:
    // Takes the user data directory as the bundle's base.
    explicit HtmlDeviceDriver(const HtmlDeviceDriverDescriptorPtr& descriptor);

    // Loads the query models and the manifest of the installed bundle. An
    // unreadable model file gives 2000066; a bad manifest 2000061 with text.
    bool reload(int& code, std::string& text);
    bool init(int& code, std::string& text) { return reload(code, text); }

    // The model named by the URL's path (without its leading "/"); null,
    // without a code, when the driver has none; 2000042 for a URL without path.
    QueryModelPtr getQueryModelFromUrl(const std::string& url, int& code) const;
    QueryModelPtr getQueryModel(const std::string& name) const;
    UZarvoManifestPtr getManifest() const { return manifest_; }
    // Empty when the bundle directory cannot be determined.
    std::string getStaticDir() const;
    HtmlDeviceDriverDescriptorPtr descriptor() const { return descriptor_; }
    const std::string& baseDir() const { return baseDir_; }

private:
    std::string baseDir_;
    RpcInterfacePtr queryModels_;
    UZarvoManifestPtr manifest_;
    HtmlDeviceDriverDescriptorPtr descriptor_;
};

typedef std::shared_ptr<HtmlDeviceDriver> HtmlDeviceDriverPtr;

} // namespace zarvo
