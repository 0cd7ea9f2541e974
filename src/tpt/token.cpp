/*
 * Maps a token kind's number to the word that error messages show for it.
 */
#include "tpt/token.h"

namespace TPT {

const char* toktypestr(unsigned type)
{
    // Indexed by TokenTypes, so the order must match the enum: token_keys is 29 and names[29] is
    // "keys". Kinds from token_isscalar (42) on lie past the end and give "undefined".
    static const char* const names[] = {
        "error",      "eof",        "id",        "usermacro",   "integer",  "undefined", "string",
        "text",       "comment",    "whitespace", "joinline",   "escape",   "openbrace", "closebrace",
        "openparen",  "closeparen", "comma",     "quote",       "undefined", "operator", "relop",
        "include",    "includetext", "using",    "set",         "setif",    "undefined", "undefined",
        "undefined",  "keys",       "macro",     "foreach",     "while",    "next",      "last",
        "if",         "else",       "elsif",     "undefined",   "empty",    "size",      "rand"};
    const unsigned count = sizeof(names) / sizeof(names[0]);
    return type < count ? names[type] : "undefined";
}

} // namespace TPT
