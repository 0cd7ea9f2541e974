/*
 * Builds the help page from the command registry at each request, so the list follows what is
 * registered at that time.
 */
#include "app/client/impl/magic/commands/help_command.h"

#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"

#include <list>
#include <map>

namespace zarvo {

HelpCommand::HelpCommand() : MagicCommand("/help", "Show help", "help.tpt", false) {}

bool HelpCommand::execute(MagicContext& context)
{
    std::list<MagicCommand*> commands;
    MagicCommandRegistry::instance().getCommands(commands);
    // The map orders the entries by path whatever the registry's order; if two shown commands had
    // one path, the later description would replace the earlier.
    std::map<std::string, std::string> shown;
    for (MagicCommand* command : commands)
        if (!command->hideInHelp())
            shown[command->path()] = command->description();
    context.params().set("support_url", Configuration::instance->urlWww(false), false);
    context.params().set("commands", shown);
    context.params().set("magic", context.magicPrefix(), false);
    return render(context);
}

} // namespace zarvo
