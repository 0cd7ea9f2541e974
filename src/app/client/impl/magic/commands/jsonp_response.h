// The answer of the form-posting commands: the callback, "(", the JSON
// value in the JSON library's styled form and ")", kept as "text/html".
#pragma once

#include <json/value.h>

namespace zarvo {

class MagicContext;

bool makeResponse(MagicContext& context, const Json::Value& value);

} // namespace zarvo
