/*
 * Checks that a language was given, stores it and only then renders the page.
 */
#include "app/client/impl/magic/commands/set_language_command.h"

#include "app/client/impl/magic/commands/language_file.h"
#include "app/client/impl/magic/magic_context.h"

namespace zarvo {

SetLanguageCommand::SetLanguageCommand() : MagicCommand("/set_lang", "Set language", "set_lang.tpt", true)
{
    mandatoryParameters_ = {"lang"};
}

bool SetLanguageCommand::execute(MagicContext& context)
{
    // A failed check ends with true, a failed store with false; neither reaches render.
    if (!validateMandatoryInput(context))
        return true;
    if (!storeLanguage(context.params().get("lang")))
        return false;
    return render(context);
}

} // namespace zarvo
