/*
 * Describes a skin by a name, which fixes its place on disk, and one address, which an override
 * simply replaces. Whether to install is answered from a flag in this object, whereas isInstalled
 * looks at the disk, so the two can differ. Paths are only put together here; no directory is
 * created.
 */
#include "app/client/impl/guirep/plugin_skin_descriptor.h"

#include "base/log.h"
#include "util/http_utils.h"

#include <boost/filesystem.hpp>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

PluginSkinDescriptor::PluginSkinDescriptor(const std::string& name, const std::string& url)
    : name_(name), url_(url)
{
}

bool PluginSkinDescriptor::getDownloadHost(std::string& host)
{
    return HttpUtils::extractHostFromUrl(url_, host);
}

bool PluginSkinDescriptor::createDownloadUrl(std::string& url)
{
    url = url_;
    return true;
}

bool PluginSkinDescriptor::createDownloadUrlNoOverride(std::string& url) { return createDownloadUrl(url); }

bool PluginSkinDescriptor::getBundleSubDir(const std::string& baseDir, std::string& dir)
{
    dir = baseDir + "/skins" + "/" + name_;
    return true;
}

// The zip lies in the same directory it is unpacked into: base "/data" and name "x" give
// "/data/skins/x/skin.zip".
bool PluginSkinDescriptor::getBundleFilename(const std::string& baseDir, std::string& file)
{
    std::string dir;
    if (!getBundleSubDir(baseDir, dir))
        return false;
    file = dir + "/skin.zip";
    return true;
}

bool PluginSkinDescriptor::isInstalled(const std::string& baseDir)
{
    std::string dir;
    getBundleSubDir(baseDir, dir);
    const std::string versionFile = dir + "/" + "templates/version.tpt";
    boost::system::error_code error;
    const bool installed = boost::filesystem::exists(versionFile, error);
    ZLOG_AT(LogMask::user3) << "PluginSkinDescriptor::isInstalled(" << versionFile << ") returns "
                            << installed;
    return installed;
}

// Judged by the address alone, so a file URL given to the constructor counts as an override too.
bool PluginSkinDescriptor::hasOverride() { return url_.compare(0, 7, "file://") == 0; }

void PluginSkinDescriptor::setOverride(const std::string& url) { url_ = url; }

// The flag is not stored, so a new object for the same skin starts with true again.
bool PluginSkinDescriptor::shouldInstall() { return !installed_; }

void PluginSkinDescriptor::markAsInstalled() { installed_ = true; }

bool PluginSkinDescriptor::userConfiguredSkip() { return false; }

} // namespace zarvo
