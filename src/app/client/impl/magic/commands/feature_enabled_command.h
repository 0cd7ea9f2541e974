// "/feature_enabled": a page on another security domain loads it as an image; the
// logo loads when the feature is enabled, and the load fails when not.
#pragma once

#include "app/client/impl/magic/magic_command.h"

#include <set>
#include <string>

namespace zarvo {

class FeatureEnabledCommand : public MagicCommand
{
public:
    FeatureEnabledCommand();
    bool execute(MagicContext& context) override;

    // The skin logo; the result of the image command.
    static bool imageTrue(MagicContext& context);
    // An empty "image/jpeg" document; false, so the fetch fails.
    static bool imageFalse(MagicContext& context);

private:
    // Fixed when the command is made.
    std::set<std::string> features_;
};

} // namespace zarvo
