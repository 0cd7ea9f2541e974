#include "app/client/impl/magic/commands/show_template_magic_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "base/log.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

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
    context.renderPluginTemplate(name);
    return true;
}

} // namespace zarvo
