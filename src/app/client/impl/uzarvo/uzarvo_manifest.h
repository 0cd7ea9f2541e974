// The manifest ("manifest.json") of an HTML device driver: its format
// version and whether every request must carry the session key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zarvo {

class UZarvoManifest
{
public:
    // On failure sets code to 2000061 and text to the reason; the values
    // read before the failure stay, and callers discard the object.
    bool readFromFile(const std::string& fileName, int& code, std::string& text);

    int32_t manifestVersion() const { return manifestVersion_; }
    bool requireSessionKey() const { return requireSessionKey_; }

private:
    int32_t manifestVersion_ = 0;
    bool requireSessionKey_ = false;
};

typedef std::shared_ptr<UZarvoManifest> UZarvoManifestPtr;

class UZarvoManifestHelper
{
public:
    // Replaces manifest with a default one, then reads the installed
    // driver's manifest for the device URL; a missing file means defaults.
    static bool readManifest(const std::string& deviceUrl, UZarvoManifestPtr& manifest, int& code,
                             std::string& text);
};

} // namespace zarvo
