// Where a device's HTML device driver comes from and where it lives: the
// download URL (with the client's language, user agent and version and the
// device's hardware version), the override URL a device may announce, and
// the file and directory names of the bundle below "html_dd/<host>".
#pragma once

#include "app/client/impl/guirep/bundle_descriptor.h"

#include <memory>
#include <string>

namespace zarvo {

class HtmlDeviceDriverDescriptor;
typedef std::shared_ptr<HtmlDeviceDriverDescriptor> HtmlDeviceDriverDescriptorPtr;

class HtmlDeviceDriverDescriptor : public BundleDescriptor
{
public:
    static HtmlDeviceDriverDescriptorPtr createForUrl(const std::string& deviceUrl,
                                                      const std::string& hwVersion);
    // An override whose scheme is not exactly "http", "https" or "file" is
    // dropped.
    static HtmlDeviceDriverDescriptorPtr createForUrlWithOverride(const std::string& deviceUrl,
                                                                  const std::string& hwVersion,
                                                                  const std::string& overrideUrl);

    bool getDownloadHost(std::string& host) override;
    bool createDownloadUrl(std::string& url) override;
    bool createDownloadUrlNoOverride(std::string& url) override;
    // Fails for a host that is not one plain path component ("", ".", "..",
    // or holding a separator), so no bundle unpacks outside "html_dd".
    bool getBundleSubDir(const std::string& baseDir, std::string& dir) override;
    bool getBundleFilename(const std::string& baseDir, std::string& file) override;
    bool isInstalled(const std::string& baseDir) override;
    bool hasOverride() override;
    // Not validated: only the installer's fallback and the default driver
    // set it.
    void setOverride(const std::string& url) override;
    bool shouldInstall() override;
    void markAsInstalled() override;
    // True in the installation mode "never".
    bool userConfiguredSkip() override;

    virtual std::string deviceUrl() const;
    virtual std::string language() const;
    virtual std::string userAgent() const;
    virtual std::string htmlddUrlOverride() const;

    std::string hwVersion() const { return hwVersion_; }
    bool hasFileOverride() const;

    // Each leaves the output unchanged and fails when the bundle directory
    // cannot be determined.
    bool getZarvoSubDirName(const std::string& baseDir, std::string& dir);
    bool getStaticSubDirName(const std::string& baseDir, std::string& dir);
    bool getFirmwareSubDirName(const std::string& baseDir, std::string& dir);
    bool getModelFileName(const std::string& baseDir, std::string& file);
    // Sets code to 2000038 on failure.
    bool getManifestFileName(const std::string& baseDir, std::string& file, int& code);

    // True when the hardware version or the override differ.
    bool changed(const HtmlDeviceDriverDescriptor& other) const;

private:
    HtmlDeviceDriverDescriptor(const std::string& deviceUrl, const std::string& language,
                               const std::string& userAgent, const std::string& hwVersion,
                               const std::string& overrideUrl);

    bool bundleEntry(const std::string& baseDir, const std::string& entry, std::string& out);
    bool createDefaultBase(std::string& base);
    std::string createHttpUrl(const std::string& base) const;

    std::string deviceUrl_;
    std::string language_;
    std::string userAgent_;
    std::string hwVersion_;
    std::string override_;
};

} // namespace zarvo
