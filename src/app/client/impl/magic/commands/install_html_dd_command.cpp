/*
 * Installs the driver bundle of a device host on request of a page and reports the outcome as
 * JSONP. The parameters are checked first, then the session key, and only then does the installer
 * run. A failed installation is still a regular answer with success "false", whereas a missing
 * session, a refused key or an undetermined data directory makes the command return false without
 * rendering.
 */
#include "app/client/impl/magic/commands/install_html_dd_command.h"

#include "app/client/impl/guirep/gui_rep_installer.h"
#include "app/client/impl/magic/commands/html_dd_based_firmware_update.h"
#include "app/client/impl/magic/commands/jsonp_response.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/uzarvo/html_device_driver_descriptor.h"
#include "base/configuration.h"
#include "base/environment.h"

namespace zarvo {

namespace {

// The return value says whether there is an outcome to report, and success holds that outcome. A
// refused host therefore gives true with success false, and a missing data directory gives false.
bool installBundle(const std::string& host, bool& success)
{
    success = false;
    if (!HtmlDdBasedFirmwareUpdate::isAcceptableHost(host))
        return true;
    const HtmlDeviceDriverDescriptorPtr descriptor = HtmlDeviceDriverDescriptor::createForUrl("ignore://" + host, "");
    std::string dir;
    if (!Environment::accessInstance()->getZarvoUserDataDir(dir, Configuration::instance->dataDir(false)))
        return false;
    int code = 0;
    std::string text;
    bool installed = false;
    // Code, text and the installed flag are required by the call but go no further; the page
    // learns only the success.
    success = GuiRepInstaller().install(dir, descriptor, code, text, installed, false);
    return true;
}

} // namespace

InstallHtmlDdCommand::InstallHtmlDdCommand()
    : MagicCommand("/install_html_dd", "Installs html dd", "install_html_dd.tpt", true)
{
    mandatoryParameters_ = {"host", "session_key"};
}

bool InstallHtmlDdCommand::execute(MagicContext& context)
{
    if (!validateMandatoryInput(context))
        return true;
    const std::shared_ptr<SessionInterface> session = context.zarvoSession();
    // The pointer is tested before the key, so a request without a session ends here too.
    if (!session || !session->checkSessionKey(context.params().get("session_key")))
        return false;
    bool success = false;
    if (!installBundle(context.params().get("host"), success))
        return false;
    context.params().set("success", success ? "true" : "false", false);
    useCheckedCallback(context);
    render(context);
    context.setMimeType("application/json");
    return true;
}

} // namespace zarvo
