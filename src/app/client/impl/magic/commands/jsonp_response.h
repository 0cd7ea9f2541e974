// JSONP answers beyond the plain writer: the form-posting commands' styled
// JSON, and the callback that skin pages write.
#pragma once

#include <json/value.h>

namespace zarvo {

class MagicContext;

// The callback, "(", the value in the JSON library's styled form and ")",
// kept as "text/html".
bool makeResponse(MagicContext& context, const Json::Value& value);

// Replaces the request's "callback" with the checked one, for skin pages
// that write it in front of their JSON: only a script identifier may stand
// there.
void useCheckedCallback(MagicContext& context);

} // namespace zarvo
