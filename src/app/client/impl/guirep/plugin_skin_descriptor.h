// The bundle of a web-UI skin, installed from a local zip file into
// "skins/<name>" below the base directory; one object installs at most once.
#pragma once

#include "app/client/impl/guirep/bundle_descriptor.h"

namespace zarvo {

class PluginSkinDescriptor : public BundleDescriptor
{
public:
    // url is as a rule "file://" followed by the skin zip's path.
    PluginSkinDescriptor(const std::string& name, const std::string& url);

    bool getDownloadHost(std::string& host) override;
    bool createDownloadUrl(std::string& url) override;
    bool createDownloadUrlNoOverride(std::string& url) override;
    bool getBundleSubDir(const std::string& baseDir, std::string& dir) override;
    bool getBundleFilename(const std::string& baseDir, std::string& file) override;
    // True as soon as "templates/version.tpt" exists, whatever else is missing.
    bool isInstalled(const std::string& baseDir) override;
    bool hasOverride() override;
    void setOverride(const std::string& url) override;
    bool shouldInstall() override;
    void markAsInstalled() override;
    bool userConfiguredSkip() override;

private:
    std::string name_;
    std::string url_;
    bool installed_ = false;
};

} // namespace zarvo
