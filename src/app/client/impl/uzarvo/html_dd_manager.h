// The per-session source of loaded HTML device drivers: a cache per device
// host, installation of missing bundles through the GUI bundle installer,
// and a background refresher that re-checks the drivers handed out.
#pragma once

#include "app/client/impl/uzarvo/html_device_driver.h"

#include <functional>
#include <memory>
#include <string>

namespace zarvo {

class HtmlDDManagerImpl;
class SessionInterface;

class HtmlDDManager
{
public:
    // Starts the refresher unless the installation mode is "never" or
    // "force-default".
    HtmlDDManager(const std::string& name, const std::shared_ptr<SessionInterface>& session);
    // Stops the refresher; also safe when the last session reference goes on
    // the refresher thread itself.
    ~HtmlDDManager();
    HtmlDDManager(const HtmlDDManager&) = delete;
    HtmlDDManager& operator=(const HtmlDDManager&) = delete;

    // Null on failure, with code (and for a bad manifest, text) set.
    HtmlDeviceDriverPtr getHtmlDeviceDriver(const std::string& url, int& code, std::string& text);

    // Drivers waiting for a background check.
    size_t refresherQueueLength() const;
    // Called with the device host while a descriptor is made and the
    // session is held, on whichever thread makes it; for tests that act at
    // that moment.
    void setDescriptorProbe(std::function<void(const std::string& host)> probe);

private:
    std::unique_ptr<HtmlDDManagerImpl> impl_;
};

} // namespace zarvo
