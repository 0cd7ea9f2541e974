/*
 * Compares the firmware version sent by the page with the one in the host's driver bundle and
 * renders the outcome as JSONP. One HtmlDdBasedFirmwareUpdate serves both questions, so a version
 * it has read is kept between them.
 */
#include "app/client/impl/magic/commands/check_for_update_jsonp.h"

#include "app/client/impl/magic/commands/html_dd_based_firmware_update.h"
#include "app/client/impl/magic/commands/jsonp_response.h"
#include "app/client/impl/magic/magic_context.h"

namespace zarvo {

CheckForUpdateJsonp::CheckForUpdateJsonp()
    : MagicCommand("/check_for_update_jsonp", "Returns json object with info about update status",
                   "check_for_update_jsonp.tpt", true)
{
    mandatoryParameters_ = {"currentVersion", "host"};
}

bool CheckForUpdateJsonp::execute(MagicContext& context)
{
    if (!validateMandatoryInput(context))
        return true;
    HtmlDdBasedFirmwareUpdate update(context.params().get("host"));
    const bool shouldUpdate = update.shouldInstall(context.params().get("currentVersion"));
    std::string newVersion;
    // The result is not needed: without bundle firmware the text stays empty and should_update is
    // already "false".
    update.version(newVersion);
    context.params().set("check_ok", "true", false);
    context.params().set("should_update", shouldUpdate ? "true" : "false", false);
    context.params().set("new_version", newVersion, false);
    useCheckedCallback(context);
    render(context);
    // Set after render, so that this is the type that remains.
    context.setMimeType("application/json");
    return true;
}

} // namespace zarvo
