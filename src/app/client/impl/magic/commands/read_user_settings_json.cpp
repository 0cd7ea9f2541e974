/*
 * Reads the language setting from the environment on each request and answers it as JSONP.
 */
#include "app/client/impl/magic/commands/read_user_settings_json.h"

#include "app/client/impl/magic/commands/json_text.h"
#include "base/environment.h"

namespace zarvo {

ReadUserSettingsJson::ReadUserSettingsJson()
    : MagicCommand("/read_user_settings_jsonp", "Returns json object with 'hosts' array", "", true)
{
}

bool ReadUserSettingsJson::execute(MagicContext& context)
{
    const std::string language = Environment::accessInstance()->getLanguageSetting();
    // Escaped because the text goes between JSON quotes.
    return writeJsonp(context, "{ \"language\": \"" + jsonEscape(language) + "\" }", "application/json");
}

} // namespace zarvo
