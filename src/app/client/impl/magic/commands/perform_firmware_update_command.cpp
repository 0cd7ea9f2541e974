#include "app/client/impl/magic/commands/perform_firmware_update_command.h"

#include "app/client/impl/firmware/firmware_updater_service.h"
#include "app/client/impl/magic/commands/html_dd_based_firmware_update.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/uzarvo/session_key_check.h"

namespace zarvo {

namespace {

// Flashing a device is at least as grave as any request to it: a driver
// that wants the session key for its requests wants it here too. A manifest
// that cannot be read tells nothing, so it refuses.
bool driverAdmitsUpdate(MagicContext& context, const HtmlDdBasedFirmwareUpdate& update)
{
    UZarvoManifestPtr manifest;
    int code = 0;
    return update.manifest(manifest) && manifestAdmitsRequest(*manifest, context, code);
}

} // namespace

PerformFirmwareUpdateCommand::PerformFirmwareUpdateCommand()
    : MagicCommand("/perform_firmware_update", "Perform firmware update", "perform_firmware_update.tpt", true)
{
    mandatoryParameters_ = {"currentVersion", "host", "macAddr"};
}

bool PerformFirmwareUpdateCommand::execute(MagicContext& context)
{
    if (!validateMandatoryInput(context))
        return true;
    const std::shared_ptr<FirmwareUpdaterService> service = FirmwareUpdaterService::instance();
    const std::string host = context.params().get("host");
    HtmlDdBasedFirmwareUpdate update(host);
    if (!HtmlDdBasedFirmwareUpdate::isAcceptableHost(host)) {
        // A host that is no directory of its own names no bundle, and no image.
        service->forceState(FirmwareUpdaterService::NO_FIRMWARE);
        return render(context);
    }
    if (!driverAdmitsUpdate(context, update))
        return false;
    std::string version;
    std::string image;
    if (!update.shouldInstall(context.params().get("currentVersion"))) {
        service->forceState(FirmwareUpdaterService::UP_TO_DATE);
    } else if (!update.version(version) || !update.firmwareFilename(image)) {
        service->forceState(FirmwareUpdaterService::NO_FIRMWARE);
    } else {
        context.params().set("newVersion", version, false);
        // A failure shows in the state the page polls.
        service->startUpdate(image, context.params().get("macAddr"));
    }
    return render(context);
}

} // namespace zarvo
