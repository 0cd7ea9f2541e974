/*
 * Records a visit as a side effect of an image request. The logo is the answer on success, and
 * imageTrue is static so that FeatureEnabledCommand can give the same answer.
 */
#include "app/client/impl/magic/commands/history_add_command.h"

#include "app/client/impl/magic/commands/show_image_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_history.h"
#include "base/configuration.h"
#include "base/log.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

HistoryAddCommand::HistoryAddCommand() : MagicCommand("/history_add", "", "", true) {}

bool HistoryAddCommand::execute(MagicContext& context)
{
    // In private mode nothing is recorded and a missing host goes unnoticed, but the logo is still
    // answered.
    if (!Configuration::instance->enablePrivateMode(false)) {
        std::string host;
        if (!context.params().get("host", host)) {
            ZLOG_WARN << "No host specified";
            return false;
        }
        ZLOG_TRACE << "Adding " << host << " to history";
        MagicHistory::accessInstance()->visitHost(host);
    }
    return imageTrue(context);
}

bool HistoryAddCommand::imageTrue(MagicContext& context)
{
    // Selects the image for ShowImageCommand, so it has to come before the call.
    context.params().set("name", "logo.png", false);
    return ShowImageCommand().execute(context);
}

} // namespace zarvo
