/*
 * Packs skin bundles for tests and points skinBundleDirOverride at them. useTestSkin builds one
 * from the given templates and reads the configuration itself, while shippedSkinWith merges
 * replacements into the shipped skin and only returns the configuration line, which the caller
 * still has to apply. Both throw when the zip can't be written.
 */
#include "support/test_skin.h"

#include "support/configuration_test_dir.h"
#include "support/sockets_test_config.h"
#include "support/test_util.h"
#include "support/zip_builder.h"

#include <boost/filesystem.hpp>

#include <stdexcept>

namespace zarvo_test {

std::string useTestSkin(const std::map<std::string, std::string>& templates, const std::string& moreConfiguration,
                        const std::map<std::string, std::string>& otherFiles)
{
    // Static, so the directory outlives the call; a later call writes to the same skin.zip path in
    // it.
    static zarvo::ConfigurationTestDir bundles;
    std::vector<ZipMember> members = {{"templates/version.tpt", "1"}};
    for (const auto& entry : templates)
        members.push_back({"templates/" + entry.first, entry.second});
    for (const auto& entry : otherFiles)
        members.push_back({entry.first, entry.second});
    if (!writeZip(bundles.file("skin.zip"), members))
        throw std::runtime_error("can't write the test skin");
    readTestConfiguration("skinBundleDirOverride=" + bundles.path() + "\n" + moreConfiguration);
    return bundles.path();
}

std::string shippedSkinWith(const std::map<std::string, std::string>& replacedTemplates,
                            const std::string& shippedSkin)
{
    static zarvo::ConfigurationTestDir bundles;
    std::vector<ZipMember> members;
    namespace fs = boost::filesystem;
    for (const char* folder : {"templates", "images"})
        for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(shippedSkin) / folder)) {
            const std::string name = entry.path().filename().string();
            const auto replaced = replacedTemplates.find(name);
            // The folder counts too: an image that shares its name with a replaced template keeps
            // its shipped content.
            const bool isReplaced = std::string(folder) == "templates" && replaced != replacedTemplates.end();
            members.push_back({std::string(folder) + "/" + name,
                               isReplaced ? replaced->second : zarvo::readFile(entry.path().string())});
        }
    // Templates that the shipped skin has were already swapped in the loop above; adding them here
    // too would put two members with one path into the zip.
    for (const auto& entry : replacedTemplates)
        if (!boost::filesystem::exists(fs::path(shippedSkin) / "templates" / entry.first))
            members.push_back({"templates/" + entry.first, entry.second});
    if (!writeZip(bundles.file("skin.zip"), members))
        throw std::runtime_error("can't write the test skin");
    return "skinBundleDirOverride=" + bundles.path();
}

} // namespace zarvo_test
