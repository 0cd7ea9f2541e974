#include "app/client/impl/magic/commands/show_template_magic_command.h"

#include "app/client/impl/magic/commands/jsonp_response.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "base/log.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// Symbols that hold markup the web UI builds itself: the error page's header
// and body, the report's escaped log and the escaped log file. A page shows
// them as they are; from the request they would put its bytes into the page
// as markup.
const char* const webUiMarkupSymbols[] = {"_error_header", "_error_body", "log_html", "content"};

} // namespace

ShowTemplateMagicCommand::ShowTemplateMagicCommand() : MagicCommand("/show_template", "Show template", "", true)
{
    mandatoryParameters_ = {"name"};
}

bool ShowTemplateMagicCommand::execute(MagicContext& context)
{
    if (!validateMandatoryInput(context))
        return true;
    std::string dir;
    if (!Environment::accessInstance()->getTemplateDirectory(dir)) {
        ZLOG_ERROR << "Could not get template directory";
        return false;
    }
    const std::string name = context.params().get("name");
    if (!context.isValidUserPath(name))
        return false;
    for (const char* symbol : webUiMarkupSymbols)
        context.params().remove(symbol);
    // The JSONP templates write it in front of their JSON, as the commands do.
    useCheckedCallback(context);
    context.renderPluginTemplate(name);
    return true;
}

} // namespace zarvo
