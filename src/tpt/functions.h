// The built-in functions that every parser installs and that the host cannot
// replace. Each writes to the stream and returns true to report an error.
// html and url write their values escaped for a page: html for text and
// attribute values, url for a part of a URL; ${} writes values as they are.
#pragma once

#include "tpt/parser.h"

#include <vector>

namespace TPT {

struct BuiltinFunction
{
    const char* name;
    ParserFunc function;
};

const std::vector<BuiltinFunction>& builtinFunctions();

bool func_sum(std::ostream& os, Object& params);
bool func_avg(std::ostream& os, Object& params);
bool func_concat(std::ostream& os, Object& params);
bool func_length(std::ostream& os, Object& params);
bool func_substr(std::ostream& os, Object& params);
bool func_uc(std::ostream& os, Object& params);
bool func_lc(std::ostream& os, Object& params);
bool func_lpad(std::ostream& os, Object& params);
bool func_rpad(std::ostream& os, Object& params);
bool func_repeat(std::ostream& os, Object& params);
bool func_html(std::ostream& os, Object& params);
bool func_url(std::ostream& os, Object& params);

} // namespace TPT
