// The firmware image that a device's HTML device driver bundle may carry in
// its folder "firmware" ("version.txt" and "firmware.bin"), and whether it
// is newer than what the device runs. Made per request for one device host.
#pragma once

#include "app/client/impl/uzarvo/uzarvo_manifest.h"

#include <string>
#include <vector>

namespace zarvo {

class HtmlDdBasedFirmwareUpdate
{
public:
    explicit HtmlDdBasedFirmwareUpdate(const std::string& host);

    // False when the host is refused or the user data directory or the
    // bundle folder cannot be determined.
    bool firmwareSubdir(std::string& path) const;
    bool versionFilename(std::string& path) const;
    bool firmwareFilename(std::string& path) const;
    // The bundle's firmware version, read once. False, with the empty value,
    // when a file is missing or the version cannot be read; false with the
    // out-parameter untouched when the paths cannot be determined.
    bool version(std::string& version);
    // True when the bundle's version is newer than currentVersion; a version
    // that does not compare gives false with a warning.
    bool shouldInstall(const std::string& currentVersion);
    // The manifest of the host's bundle, the defaults when it has none;
    // false when it cannot be read.
    bool manifest(UZarvoManifestPtr& manifest) const;

    // -1, 0 or 1 for dotted decimal versions, the shorter padded with zero
    // parts. Throws std::invalid_argument for a part that is not a signed
    // 32-bit decimal.
    static int versionCmp(const std::string& first, const std::string& second);
    // A host names a directory of its own below "html_dd": not empty, not
    // "." or "..", and free of "/", "\" and bytes below 0x20. A page sends
    // it, and ".." would reach the data directory's own "firmware".
    static bool isAcceptableHost(const std::string& host);

private:
    static void resizeVersionTupple(std::vector<std::string>& parts, size_t size);

    std::string host_;
    std::string version_;
    bool versionRead_ = false;
};

} // namespace zarvo
