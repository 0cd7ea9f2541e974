/*
 * Stores the requested language and answers with an empty JSON object, or returns false when
 * storing fails.
 */
#include "app/client/impl/magic/commands/set_lang_json_command.h"

#include "app/client/impl/magic/commands/language_file.h"
#include "app/client/impl/magic/magic_context.h"

namespace zarvo {

SetLangJsonCommand::SetLangJsonCommand() : MagicCommand("/set_lang_jsonp", "Set language using jsonp", "", true) {}

bool SetLangJsonCommand::execute(MagicContext& context)
{
    // No mandatory parameter is declared, so storeLanguage alone decides about a missing lang.
    if (!storeLanguage(context.params().get("lang")))
        return false;
    return writeJsonp(context, "{}", "application/json");
}

} // namespace zarvo
