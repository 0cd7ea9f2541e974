/*
 * Answers a yes-or-no question through the success or failure of an image load. The set of enabled
 * names is filled in the constructor, and each request only looks its name up there by exact
 * match.
 */
#include "app/client/impl/magic/commands/feature_enabled_command.h"

#include "app/client/impl/magic/commands/history_add_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/log.h"

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

FeatureEnabledCommand::FeatureEnabledCommand()
    : MagicCommand("/feature_enabled", "Cross-security domain capable query about feature enablement", "", true)
{
    // Read once, so a later change of this setting does not alter the answers of an existing
    // command.
    if (Configuration::instance->useSingleSignOn(false))
        features_.insert("sso");
    features_.insert("foo");
}

bool FeatureEnabledCommand::execute(MagicContext& context)
{
    std::string feature;
    if (!context.params().get("feature", feature)) {
        ZLOG_WARN << "No feature name specified to " << path();
        return imageFalse(context);
    }
    return features_.count(feature) ? imageTrue(context) : imageFalse(context);
}

bool FeatureEnabledCommand::imageTrue(MagicContext& context) { return HistoryAddCommand::imageTrue(context); }

bool FeatureEnabledCommand::imageFalse(MagicContext& context)
{
    context.writeDocument("", "text/html");
    // The type is set after writing because the document was written as "text/html".
    context.setMimeType("image/jpeg");
    return false;
}

} // namespace zarvo
