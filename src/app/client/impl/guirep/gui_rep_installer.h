// The entry point for installing a GUI bundle: applies the configuration,
// the descriptor's own wish and the re-download throttle, then retrieves
// and unpacks the bundle. Stateless; callers make one on the stack.
#pragma once

#include "app/client/impl/guirep/bundle_descriptor.h"

#include <string>

namespace zarvo {

class GuiRepInstaller
{
public:
    // False only when a retrieval was attempted and failed; code and text
    // then say why (see GuiRepRetriever::installGuiRep).
    bool install(const std::string& baseDir, const BundleDescriptorPtr& descriptor, int& code,
                 std::string& text, bool& installed, bool force);
    // On failure tries once more from fallbackUrl, set as the override.
    bool installWithFallback(const std::string& baseDir, const BundleDescriptorPtr& descriptor,
                             const std::string& fallbackUrl, int& code, std::string& text, bool& installed,
                             bool force);
};

} // namespace zarvo
