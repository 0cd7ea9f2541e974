// What the installer needs to know of one GUI bundle (a device's HTML driver
// or a skin): where it comes from, where it lives below a base directory,
// whether it is installed, and the descriptor's own installation policy.
#pragma once

#include <memory>
#include <string>

namespace zarvo {

class BundleDescriptor
{
public:
    virtual ~BundleDescriptor() = default;

    virtual bool getDownloadHost(std::string& host) = 0;
    // May be a "file://" URL; an override, when set, is included.
    virtual bool createDownloadUrl(std::string& url) = 0;
    virtual bool createDownloadUrlNoOverride(std::string& url) = 0;
    // With an empty base this yields the bundle's install-history key.
    virtual bool getBundleSubDir(const std::string& baseDir, std::string& dir) = 0;
    // The fetched zip, kept inside the bundle directory.
    virtual bool getBundleFilename(const std::string& baseDir, std::string& file) = 0;
    virtual bool isInstalled(const std::string& baseDir) = 0;
    virtual bool hasOverride() = 0;
    virtual void setOverride(const std::string& url) = 0;
    virtual bool shouldInstall() = 0;
    virtual void markAsInstalled() = 0;
    virtual bool userConfiguredSkip() = 0;
};

typedef std::shared_ptr<BundleDescriptor> BundleDescriptorPtr;

} // namespace zarvo
