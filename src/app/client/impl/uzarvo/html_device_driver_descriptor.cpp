/*
 * Works out the URL a device's bundle is fetched from and the paths it occupies on disk. Download
 * URLs start from the override or, without one, from the device's host; paths start from
 * getBundleSubDir, which checks the host before it becomes a directory name. Nothing is downloaded
 * or written here, and whether a bundle is installed is read from the disk each time.
 */
#include "app/client/impl/uzarvo/html_device_driver_descriptor.h"

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/version.h"
#include "util/event.h"
#include "util/file_utils.h"
#include "util/http_utils.h"

ZARVO_LOG_MODULE(APP);

namespace zarvo {

namespace {

const char* const bundleZipName = "html_device_driver.zip";
const char* const modelFileName = "uzarvo_queries.xml";
const char* const manifestFileName = "manifest.json";

bool isValidOverride(const std::string& url)
{
    const size_t colon = url.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string scheme = url.substr(0, colon);
    return scheme == "http" || scheme == "https" || scheme == "file";
}

// A host names one directory below "html_dd", never the directory itself,
// its parent or a deeper one.
bool isUsableHostDir(const std::string& host)
{
    return !host.empty() && host != "." && host != ".." && host.find_first_of("/\\") == std::string::npos;
}

// Percent-encodes only what cannot stand raw in a query value, so that
// ordinary values reach the server exactly as they always did.
std::string encodeQueryValue(const std::string& value)
{
    std::string encoded;
    encoded.reserve(value.size());
    for (const char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative; the cast makes them compare
        // as 128 to 255, so they fall outside the raw range and get encoded.
        const auto byte = static_cast<unsigned char>(c);
        // "en-US" passes unchanged. In "a b&c" the blank (0x20) and the "&" are encoded, as a raw
        // "&" would start a new parameter. "%" is encoded too, or a literal "%41" would be read as
        // "A".
        if (byte > 0x20 && byte < 0x7f && c != '#' && c != '&' && c != '%')
            encoded += c;
        else
            encoded += HttpUtils::encodeCharacter(c);
    }
    return encoded;
}

} // namespace

HtmlDeviceDriverDescriptorPtr HtmlDeviceDriverDescriptor::createForUrl(const std::string& deviceUrl,
                                                                       const std::string& hwVersion)
{
    return createForUrlWithOverride(deviceUrl, hwVersion, "");
}

HtmlDeviceDriverDescriptorPtr HtmlDeviceDriverDescriptor::createForUrlWithOverride(
    const std::string& deviceUrl, const std::string& hwVersion, const std::string& overrideUrl)
{
    // Language and user agent are copied at this moment; a descriptor does not follow later
    // changes of the settings.
    CommonEnvironment* environment = Environment::accessInstance();
    return HtmlDeviceDriverDescriptorPtr(new HtmlDeviceDriverDescriptor(
        deviceUrl, environment->getLanguageSetting(), environment->getUserAgent(), hwVersion, overrideUrl));
}

HtmlDeviceDriverDescriptor::HtmlDeviceDriverDescriptor(const std::string& deviceUrl, const std::string& language,
                                                       const std::string& userAgent, const std::string& hwVersion,
                                                       const std::string& overrideUrl)
    : deviceUrl_(deviceUrl), language_(language), userAgent_(userAgent), hwVersion_(hwVersion),
      override_(overrideUrl)
{
    // A refused override is cleared, so the descriptor then behaves exactly as if the device had
    // announced none.
    if (!override_.empty() && !isValidOverride(override_)) {
        ZLOG_TRACE << "Ignoring invalid override URL '" << override_ << "' received from device";
        override_.clear();
    }
    if (override_.empty())
        ZLOG_TRACE << "Created html dd descriptor (" << this << ") with no override";
    else
        ZLOG_TRACE << "Created html dd descriptor (" << this << ") with override '" << override_ << "'";
}

std::string HtmlDeviceDriverDescriptor::deviceUrl() const { return deviceUrl_; }
std::string HtmlDeviceDriverDescriptor::language() const { return language_; }
std::string HtmlDeviceDriverDescriptor::userAgent() const { return userAgent_; }
std::string HtmlDeviceDriverDescriptor::htmlddUrlOverride() const { return override_; }

bool HtmlDeviceDriverDescriptor::hasOverride() { return !override_.empty(); }

// Works for short and empty overrides as well: compare takes at most seven characters from
// position 0, and a shorter text is simply unequal.
bool HtmlDeviceDriverDescriptor::hasFileOverride() const { return override_.compare(0, 7, "file://") == 0; }

void HtmlDeviceDriverDescriptor::setOverride(const std::string& url) { override_ = url; }

bool HtmlDeviceDriverDescriptor::shouldInstall() { return true; }

// Nothing to record, because isInstalled looks at the disk.
void HtmlDeviceDriverDescriptor::markAsInstalled() {}

bool HtmlDeviceDriverDescriptor::userConfiguredSkip()
{
    return Configuration::instance->deviceDriverInstallation(false) == "never";
}

bool HtmlDeviceDriverDescriptor::getDownloadHost(std::string& host)
{
    // A local takes the result, so host stays unchanged on failure whatever the extraction wrote.
    std::string found;
    if (!HttpUtils::extractHostFromUrl(deviceUrl_, found) || found.empty())
        return false;
    host = found;
    return true;
}

bool HtmlDeviceDriverDescriptor::createDefaultBase(std::string& base)
{
    std::string host;
    if (!getDownloadHost(host))
        return false;
    base = "http://" + host + "/html_dd";
    return true;
}

std::string HtmlDeviceDriverDescriptor::createHttpUrl(const std::string& base) const
{
    return base + "?lang=" + encodeQueryValue(language_) + "&userAgent=" + encodeQueryValue(userAgent_) +
           "&clientVersion=" + encodeQueryValue(Version().versionString()) +
           "&hwVersion=" + encodeQueryValue(hwVersion_);
}

bool HtmlDeviceDriverDescriptor::createDownloadUrl(std::string& url)
{
    if (hasFileOverride()) {
        url = override_;
        ZLOG_AT(LogMask::user1) << "HtmlDDD " << this << " created download url based on file override: '" << url
                                << "'";
        return true;
    }
    std::string base = override_;
    if (!base.empty())
        ZLOG_AT(LogMask::user1) << "HtmlDDD " << this << " created url (base part) based on device override: '"
                                << base << "'";
    else if (!createDefaultBase(base))
        return false;
    url = createHttpUrl(base);
    ZLOG_AT(LogMask::user1) << "HtmlDDD " << this << " created download url: '" << url << "'";
    return true;
}

// Ignores an override even when one is set, which gives callers a way back to the device's own
// address.
bool HtmlDeviceDriverDescriptor::createDownloadUrlNoOverride(std::string& url)
{
    std::string base;
    if (!createDefaultBase(base))
        return false;
    url = createHttpUrl(base);
    ZLOG_AT(LogMask::user1) << "Created download url based on host only (no override): '" << url << "'";
    return true;
}

bool HtmlDeviceDriverDescriptor::getBundleSubDir(const std::string& baseDir, std::string& dir)
{
    std::string host = Configuration::instance->forceGuiRepHost(false);
    // Equal answers from the two calls count as no forced host, and the device's host is used. A
    // forced host gives every device the same bundle directory.
    if (host == Configuration::instance->forceGuiRepHost(true)) {
        if (!getDownloadHost(host)) {
            ZLOG_ERROR << "Malformed URL: " << deviceUrl_;
            return false;
        }
    } else {
        ZLOG_INFO << "Forcing download host to " << host;
    }
    // Tests the forced host as well as the device's, so neither can lead out of "html_dd". With
    // base "/data" and host "printer" the result is "/data/html_dd/printer".
    if (!isUsableHostDir(host)) {
        ZLOG_ERROR << "Refusing '" << host << "' as the bundle directory of " << deviceUrl_;
        return false;
    }
    dir = baseDir + "/html_dd" + "/" + host;
    return true;
}

// The entry paths below are all built here, so they share the host check, and out is written only
// on success.
bool HtmlDeviceDriverDescriptor::bundleEntry(const std::string& baseDir, const std::string& entry,
                                             std::string& out)
{
    std::string dir;
    if (!getBundleSubDir(baseDir, dir))
        return false;
    out = dir + "/" + entry;
    return true;
}

bool HtmlDeviceDriverDescriptor::getBundleFilename(const std::string& baseDir, std::string& file)
{
    return bundleEntry(baseDir, bundleZipName, file);
}

bool HtmlDeviceDriverDescriptor::getZarvoSubDirName(const std::string& baseDir, std::string& dir)
{
    return bundleEntry(baseDir, "zarvo", dir);
}

bool HtmlDeviceDriverDescriptor::getStaticSubDirName(const std::string& baseDir, std::string& dir)
{
    return bundleEntry(baseDir, "static", dir);
}

bool HtmlDeviceDriverDescriptor::getFirmwareSubDirName(const std::string& baseDir, std::string& dir)
{
    return bundleEntry(baseDir, "firmware", dir);
}

bool HtmlDeviceDriverDescriptor::getModelFileName(const std::string& baseDir, std::string& file)
{
    // The std::string is needed because two character pointers cannot be added; the entry is
    // "zarvo/uzarvo_queries.xml".
    return bundleEntry(baseDir, std::string("zarvo") + "/" + modelFileName, file);
}

bool HtmlDeviceDriverDescriptor::getManifestFileName(const std::string& baseDir, std::string& file, int& code)
{
    if (bundleEntry(baseDir, manifestFileName, file))
        return true;
    code = Event::GUIREP_BAD_STRUCTURE;
    return false;
}

// Every device request asks this of its cached driver: the bundle directory
// is made once, and each test is one stat call.
bool HtmlDeviceDriverDescriptor::isInstalled(const std::string& baseDir)
{
    std::string zarvoDir;
    if (!getZarvoSubDirName(baseDir, zarvoDir))
        return false;
    // The directory alone is not enough, since reload cannot do without the model file. The
    // manifest is not asked for, because reload accepts a bundle without one.
    return isDirectory(zarvoDir) && existsAsAnything(zarvoDir + "/" + modelFileName);
}

// Compares only what the device's connection supplies. A different language or user agent does not
// count, so it does not make the refresher switch descriptors.
bool HtmlDeviceDriverDescriptor::changed(const HtmlDeviceDriverDescriptor& other) const
{
    return hwVersion_ != other.hwVersion_ || override_ != other.override_;
}

} // namespace zarvo
