/*
 * Stores the url parameter as the home page and records beside it whether the request carried the
 * session's key, which later decides if that page is sent the key. The answer is a page, or JSONP
 * when a callback is given. In private mode nothing is stored or rendered.
 */
#include "app/client/impl/magic/commands/set_home_page_command.h"

#include "app/client/impl/magic/commands/jsonp_response.h"
#include "app/client/impl/magic/commands/show_home_page_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/uzarvo/session_key_check.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"

#include <fstream>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

SetHomePageCommand::SetHomePageCommand()
    : MagicCommand("/set_home_page", "Set Zarvo home page", "set_home_page.tpt", true)
{
    mandatoryParameters_ = {"url"};
}

bool SetHomePageCommand::execute(MagicContext& context)
{
    if (Configuration::instance->enablePrivateMode(false))
        return true;
    if (!validateMandatoryInput(context))
        return true;
    std::string dir;
    if (!Environment::accessInstance()->getZarvoUserDataDir(dir, Configuration::instance->dataDir(false)))
        return false;
    std::string path;
    // False here means that there is no home page file yet; path is then where the new one is
    // created.
    const bool exists = ShowHomePageCommand::findHomePageFile(context, path);
    // With create_only an existing home page stays, and so does its note, which belongs to the
    // stored URL.
    if (!exists || !context.params().isset("create_only")) {
        try {
            std::ofstream out;
            out.exceptions(std::ios::badbit);
            out.open(path, std::ios::binary | std::ios::trunc);
            out << context.params().get("url");
        } catch (const std::exception& error) {
            ZLOG_ERROR << "Could not write zarvo home page file: " << error.what();
        }
        // Any page can load this command: only a home page that a request
        // with the session's key stored may be sent that key.
        int ignored = 0;
        // Takes the same text that goes into the file, because the two are later compared for
        // equality.
        ShowHomePageCommand::noteHomePageSetter(path, context.params().get("url"),
                                                requestCarriesSessionKey(context, ignored));
    }
    if (!context.params().isset("callback")) {
        render(context);
        return true;
    }
    useCheckedCallback(context);
    context.renderPluginTemplate("set_home_page_jsonp.tpt");
    return true;
}

} // namespace zarvo
