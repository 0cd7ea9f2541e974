/*
 * Finds the firmware files in a host's driver bundle and decides whether their version is newer
 * than a given one. The file paths all come from firmwareSubdir, which checks the host before it
 * is used to build a path. shouldInstall obtains the version through version(), which keeps it
 * after the first successful read, and passes it to versionCmp. A part that is no number travels
 * as std::invalid_argument from versionPart up to shouldInstall, which turns it into false.
 */
#include "app/client/impl/magic/commands/html_dd_based_firmware_update.h"

#include "app/client/impl/uzarvo/html_device_driver_descriptor.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/decimal.h"
#include "util/file_utils.h"
#include "util/util.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <stdexcept>

ZARVO_LOG_MODULE(APP);

namespace zarvo {

namespace {

// The descriptor wants a URL; only its host matters here.
const std::string placeholderScheme = "ignore://";

// With the error_code overload a missing or unreadable path gives false instead of an exception.
bool isFile(const std::string& path)
{
    boost::system::error_code error;
    return boost::filesystem::is_regular_file(path, error);
}

// Throws rather than returning a default, because any number would be a valid version part and
// would hide the bad text.
int32_t versionPart(const std::string& part)
{
    int32_t value = 0;
    if (!parseInt32(part, value))
        throw std::invalid_argument("not a version number: '" + part + "'");
    return value;
}

} // namespace

HtmlDdBasedFirmwareUpdate::HtmlDdBasedFirmwareUpdate(const std::string& host) : host_(host) {}

bool HtmlDdBasedFirmwareUpdate::isAcceptableHost(const std::string& host)
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control bytes.
    const bool controlByte = std::any_of(host.begin(), host.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    return !host.empty() && host != "." && host != ".." && host.find_first_of("/\\") == std::string::npos &&
           !controlByte;
}

bool HtmlDdBasedFirmwareUpdate::firmwareSubdir(std::string& path) const
{
    if (!isAcceptableHost(host_)) {
        // The value stays out of the log: it could hold line breaks.
        ZLOG_WARN << "Refusing a firmware host that is not one directory name";
        return false;
    }
    std::string dataDir;
    if (!Environment::accessInstance()->getZarvoUserDataDir(dataDir, Configuration::instance->dataDir(false)))
        return false;
    return HtmlDeviceDriverDescriptor::createForUrl(placeholderScheme + host_, "")
        ->getFirmwareSubDirName(dataDir, path);
}

bool HtmlDdBasedFirmwareUpdate::versionFilename(std::string& path) const
{
    if (!firmwareSubdir(path))
        return false;
    path += "/version.txt";
    return true;
}

bool HtmlDdBasedFirmwareUpdate::firmwareFilename(std::string& path) const
{
    if (!firmwareSubdir(path))
        return false;
    path += "/firmware.bin";
    return true;
}

bool HtmlDdBasedFirmwareUpdate::version(std::string& version)
{
    std::string versionFile;
    std::string imageFile;
    if (!versionFilename(versionFile) || !firmwareFilename(imageFile))
        return false;
    // Only a successful read sets the flag. After a failure the next call looks at the files
    // again; after a success the value stays for the life of the object, even if the file changes.
    if (!versionRead_) {
        std::string text;
        // Both files must exist, so a version text without its image does not count as available
        // firmware.
        if (!isFile(versionFile) || !isFile(imageFile) || !readFile(versionFile, text)) {
            version = version_;
            return false;
        }
        // A line end left in the text would become part of the last number, and "1.2\n" could then
        // fail to parse.
        version_ = strip(text, " \t\r\n");
        versionRead_ = true;
        ZLOG_TRACE << "Got firmware version in html dd: " << version_;
    }
    version = version_;
    return true;
}

bool HtmlDdBasedFirmwareUpdate::shouldInstall(const std::string& currentVersion)
{
    std::string bundleVersion;
    try {
        // version() fills bundleVersion before the comparison can throw, so the warning below can
        // name it.
        if (version(bundleVersion) && versionCmp(bundleVersion, currentVersion) == 1) {
            ZLOG_INFO << "New firmware " << bundleVersion << " available (newer than " << currentVersion << ")";
            return true;
        }
    } catch (const std::invalid_argument&) {
        ZLOG_WARN << "Could not compare html dd firmware version '" << bundleVersion << "' with installed verrsion '"
                  << currentVersion << "'";
        return false;
    }
    ZLOG_TRACE << "Available firmware " << bundleVersion << " is not newer than current version " << currentVersion;
    return false;
}

bool HtmlDdBasedFirmwareUpdate::manifest(UZarvoManifestPtr& manifest) const
{
    int code = 0;
    std::string text;
    if (UZarvoManifestHelper::readManifest(placeholderScheme + host_, manifest, code, text))
        return true;
    ZLOG_ERROR << "Could not read the manifest of the firmware's driver (" << code << "): " << text;
    return false;
}

// Parts are compared as numbers from left to right, so "1.10" is newer than "1.9", and "1.2"
// equals "1.2.0". The first difference decides and later parts are not parsed: "2.x" against "1.0"
// gives 1 without throwing.
int HtmlDdBasedFirmwareUpdate::versionCmp(const std::string& first, const std::string& second)
{
    std::vector<std::string> firstParts;
    std::vector<std::string> secondParts;
    tokenize(first, ".", firstParts);
    tokenize(second, ".", secondParts);
    const size_t length = std::max(firstParts.size(), secondParts.size());
    resizeVersionTupple(firstParts, length);
    resizeVersionTupple(secondParts, length);
    for (size_t i = 0; i < length; ++i) {
        const int32_t a = versionPart(firstParts[i]);
        const int32_t b = versionPart(secondParts[i]);
        if (a != b)
            return a < b ? -1 : 1;
    }
    return 0;
}

void HtmlDdBasedFirmwareUpdate::resizeVersionTupple(std::vector<std::string>& parts, size_t size)
{
    // The max keeps a longer list from being cut, so the call can only add parts.
    parts.resize(std::max(parts.size(), size), "0");
}

} // namespace zarvo
