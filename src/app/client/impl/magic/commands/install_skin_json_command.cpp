/*
 * Checks that the request names a "url" and that a user data directory can be had, then answers
 * with a fixed status; the url's value is not used.
 */
#include "app/client/impl/magic/commands/install_skin_json_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/environment.h"

namespace zarvo {

InstallSkinJsonCommand::InstallSkinJsonCommand() : MagicCommand("/install_skin", "Set language using jsonp", "", true)
{
    mandatoryParameters_ = {"url"};
}

bool InstallSkinJsonCommand::execute(MagicContext& context)
{
    if (!validateMandatoryInput(context))
        return true;
    std::string dir;
    // Without a user data directory the page gets no status.
    if (!Environment::accessInstance()->getZarvoUserDataDir(dir, Configuration::instance->dataDir(false)))
        return false;
    return writeJsonp(context, "{ \"status\": 0 }", "application/json");
}

} // namespace zarvo
