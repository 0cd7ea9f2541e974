/*
 * Reports the firmware updater's state and counters to a polling page, after an abort if the page
 * asks for one. The values are handed to a template as strings, and the template's output is the
 * JSON answer.
 */
#include "app/client/impl/magic/commands/poll_update_status_jsonp.h"

#include "app/client/impl/firmware/firmware_updater_service.h"
#include "app/client/impl/magic/commands/jsonp_response.h"
#include "app/client/impl/magic/magic_context.h"

namespace zarvo {

namespace {

// Nothing runs before the first update, after a refused one, or while one
// is set up: a page must not show an update in progress then.
bool isActive(FirmwareUpdaterService::state_t state)
{
    // A state added to the service counts as active unless it is named here.
    return state != FirmwareUpdaterService::NO_UPDATE_YET && state != FirmwareUpdaterService::NO_FIRMWARE &&
           state != FirmwareUpdaterService::STARTING;
}

} // namespace

PollUpdateStatusJsonp::PollUpdateStatusJsonp()
    : MagicCommand("/poll_update_status_jsonp", "Returns json object with info about in-progress firmware update",
                   "poll_update_status_jsonp.tpt", true)
{
}

bool PollUpdateStatusJsonp::execute(MagicContext& context)
{
    const std::shared_ptr<FirmwareUpdaterService> service = FirmwareUpdaterService::instance();
    std::string action;
    // The abort comes before the state is read, so that this same answer can reflect it.
    if (context.params().get("action", action) && action == "abort")
        service->abort();
    // Read once, so that "update_active" and "state" agree even if the service moves on meanwhile.
    const FirmwareUpdaterService::state_t state = service->state();
    const int32_t progress = service->done();
    const int32_t max = service->total();
    context.params().set("update_active", isActive(state) ? "true" : "false", false);
    context.params().set("state", std::to_string(int(state)), false);
    context.params().set("progress", std::to_string(progress), false);
    context.params().set("max", std::to_string(max), false);
    useCheckedCallback(context);
    render(context);
    // Set after render, so that this type stands whatever render chose.
    context.setMimeType("application/json");
    return true;
}

} // namespace zarvo
