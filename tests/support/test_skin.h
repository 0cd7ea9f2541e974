// A skin bundle ("skin.zip" with "templates/version.tpt" and the given
// templates) in a directory of its own for the whole program, named by
// skinBundleDirOverride, so every skin installs from it.
#pragma once

#include <map>
#include <string>

namespace zarvo_test {

// Reads the test configuration with the override set, and the lines of
// moreConfiguration; returns the directory, which also takes a
// "default_html_dd.zip". otherFiles go into the bundle at their own paths
// (such as "images/logo.png").
std::string useTestSkin(const std::map<std::string, std::string>& templates, const std::string& moreConfiguration = "",
                        const std::map<std::string, std::string>& otherFiles = {});

// The shipped skin (the directory `shippedSkin`, with "templates/" and
// "images/") as a bundle in a directory of its own for the whole program,
// with the given templates replaced (or added, such as "basestation.txt",
// the portal's host); returns the configuration line that
// makes every skin install from it.
std::string shippedSkinWith(const std::map<std::string, std::string>& replacedTemplates,
                            const std::string& shippedSkin);

} // namespace zarvo_test
