// The tokens of the template language. The numbers of the kinds matter:
// error messages name a kind through `toktypestr`.
#pragma once

#include <string>

namespace TPT {

enum TokenTypes {
    token_error,
    token_eof,
    token_id,
    token_usermacro,
    token_integer,
    token_unused5,
    token_string,
    token_text,
    token_comment,
    token_whitespace,
    token_joinline,
    token_escape,
    token_openbrace,
    token_closebrace,
    token_openparen,
    token_closeparen,
    token_comma,
    token_quote,
    token_unused18,
    token_operator,
    token_relop,
    token_include,
    token_includetext,
    token_using,
    token_set,
    token_setif,
    token_push,
    token_pop,
    token_unset,
    token_keys,
    token_macro,
    token_foreach,
    token_while,
    token_next,
    token_last,
    token_if,
    token_else,
    token_elsif,
    token_compare,
    token_empty,
    token_size,
    token_rand,
    token_isscalar,
    token_isarray,
    token_ishash
};

struct Token
{
    TokenTypes type = token_eof;
    std::string value;
    unsigned column = 0;
    unsigned line = 0;
};

// The kind's name in error messages; "undefined" for the kinds without one.
const char* toktypestr(unsigned type);

} // namespace TPT
