#include "app/client/impl/magic/commands/show_image_command.h"

#include "app/client/impl/magic/magic_context.h"

namespace zarvo {

ShowImageCommand::ShowImageCommand() : MagicCommand("/show_image", "Show image with specified name", "", false) {}

bool ShowImageCommand::execute(MagicContext& context)
{
    // The context's skin-file checks refuse a name that leaves the skin.
    return context.readPluginImageFileToContext(context.params().get("name"));
}

} // namespace zarvo
