#include "support/test_skin.h"

#include "support/configuration_test_dir.h"
#include "support/sockets_test_config.h"
#include "support/zip_builder.h"

#include <stdexcept>

namespace zarvo_test {

std::string useTestSkin(const std::map<std::string, std::string>& templates, const std::string& moreConfiguration,
                        const std::map<std::string, std::string>& otherFiles)
{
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

} // namespace zarvo_test
