/*
 * Writes a JSON value as a JSONP answer, and checks the callback for pages that write their own.
 */
#include "app/client/impl/magic/commands/jsonp_response.h"

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_context.h"

#include <json/writer.h>

#include <sstream>

namespace zarvo {

bool makeResponse(MagicContext& context, const Json::Value& value)
{
    std::ostringstream json;
    json << value;
    return MagicCommand::writeJsonp(context, json.str());
}

void useCheckedCallback(MagicContext& context)
{
    // Has to run before the page is rendered.
    context.params().set("callback", MagicCommand::jsonpCallback(context), false);
}

} // namespace zarvo
