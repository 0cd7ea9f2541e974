/*
 * Looks up the home page URL and answers it as JSONP, with an empty string when the lookup fails.
 */
#include "app/client/impl/magic/commands/read_home_page_json.h"

#include "app/client/impl/magic/commands/json_text.h"
#include "app/client/impl/magic/commands/show_home_page_command.h"

namespace zarvo {

ReadHomePageJson::ReadHomePageJson()
    : MagicCommand("/read_homepage_jsonp", "Returns json object with homepage", "", true)
{}

bool ReadHomePageJson::execute(MagicContext& context)
{
    std::string url;
    if (!ShowHomePageCommand::readUrlFromFile(context, url))
        url.clear();
    return writeJsonp(context, "{ \"homepage\": \"" + jsonEscape(url) + "\" }", "application/json");
}

} // namespace zarvo
