/*
 * Splits a template source into tokens, with a line and column for each. getloosetoken serves
 * literal text and hands over to getspecialtoken at a special character; getstricttoken serves
 * places where blanks and comments do not matter. Characters are taken through read and returned
 * through putback, which does not touch line_, so a line end has to go back before it is counted.
 * getblock and ignoreblock walk a braced body with loose tokens. Words in the template itself
 * switch ignoreIndent_ and ignoreBlankLine_, which change the tokens after them.
 */
#include "tpt/lex.h"

#include "tpt/limits.h"

#include <cstring>

namespace TPT {

namespace {

// Character classes of the "C" locale, compared explicitly so that the
// process's locale cannot change them; bytes 128 to 255 belong to none.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
bool isNameChar(char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '.'; }
bool isWordStart(char c) { return isLetter(c) || c == '_' || c == '.'; }
bool isLooseSpecial(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '$' || c == '@' || c == '\\' || c == '{' ||
           c == '}';
}

struct ReservedWord
{
    const char* word;
    TokenTypes type;
};

const ReservedWord reservedWords[] = {
    {"if", token_if},           {"elsif", token_elsif},     {"else", token_else},
    {"include", token_include}, {"includetext", token_includetext},
    {"using", token_using},     {"set", token_set},         {"setif", token_setif},
    {"unset", token_unset},     {"compare", token_compare}, {"comp", token_compare},
    {"strcmp", token_compare},  {"rand", token_rand},       {"foreach", token_foreach},
    {"while", token_while},     {"next", token_next},       {"last", token_last},
    {"macro", token_macro},     {"keys", token_keys},       {"push", token_push},
    {"pop", token_pop},         {"empty", token_empty},     {"size", token_size},
    {"isscalar", token_isscalar}, {"isarray", token_isarray}, {"ishash", token_ishash}};

} // namespace

bool Lex::read(char& c)
{
    if (!buffer_)
        return false;
    c = buffer_.getnextchar();
    ++column_;
    return true;
}

void Lex::putback()
{
    if (!buffer_.unget())
        --column_;
}

// Consumes the character when it matches and puts it back when it does not, so after true the
// caller must not read it again.
bool Lex::peekIs(char expected)
{
    char c;
    if (!read(c))
        return false;
    if (c == expected)
        return true;
    putback();
    return false;
}

void Lex::newline()
{
    column_ = 1;
    ++line_;
}

Token Lex::startToken(TokenTypes type) const
{
    Token token;
    token.type = type;
    token.line = line_;
    token.column = column_;
    return token;
}

void Lex::unget(const Token& token)
{
    // Steps back by the length of value, which fits tokens whose value holds each character they
    // consumed. Strings lack their quotes and escapes their backslash, and line_ is not turned
    // back.
    for (size_t i = 0; i < token.value.size(); ++i)
        putback();
}

// A line end that the lexer consumes as such: "\r\n" is one line end.
void Lex::readLineEnd(char first, std::string& text)
{
    text += first;
    if (first == '\r' && peekIs('\n'))
        text += '\n';
    // Counted after a possible "\n" was taken, so the column is 1 behind the whole pair.
    newline();
}

Token Lex::getloosetoken()
{
    Token token = startToken(token_text);
    char c;
    if (!readFirst(token, c))
        return token;
    if (isLooseSpecial(c)) {
        putback();
        return getspecialtoken();
    }
    token.value += c;
    while (read(c)) {
        if (c == 0)
            break;
        if (isLooseSpecial(c)) {
            putback();
            break;
        }
        token.value += c;
    }
    return token;
}

// Takes the first character of a token. False means that the token is already complete: the end of
// the source or a skipped first line.
bool Lex::readFirst(Token& token, char& c)
{
    if (!read(c)) {
        token = startToken(token_eof);
        return false;
    }
    // A zero byte is put back, so the next call meets it again and also reports the end.
    if (c == 0) {
        putback();
        token.type = token_eof;
        return false;
    }
    // peekIs comes last because it consumes the "!" on a match; elsewhere "#" must stay an
    // ordinary character.
    if (c == '#' && token.line == 1 && token.column == 1 && peekIs('!')) {
        token = skipFirstLine(token);
        return false;
    }
    return true;
}

Token Lex::skipFirstLine(Token token)
{
    token.type = token_comment;
    char c;
    while (read(c)) {
        if (isLineEnd(c)) {
            std::string ignored;
            readLineEnd(c, ignored);
            break;
        }
    }
    return token;
}

Token Lex::getstricttoken()
{
    for (;;) {
        Token token = getspecialtoken();
        if (token.type != token_comment && token.type != token_whitespace)
            return token;
    }
}

Token Lex::getspecialtoken()
{
    // Starts as an error, so a character that nothing below accepts, such as a single "&" or a
    // "[", comes back as token_error with itself as value.
    Token token = startToken(token_error);
    char c;
    if (!readFirst(token, c))
        return token;
    switch (c) {
    case ' ':
    case '\t':
        return readWhitespaceRun(token, c);
    case '\n':
    case '\r':
        return readLineEndToken(token, c);
    case '!':
        token.value = "!";
        token.type = token_operator;
        if (peekIs('=')) {
            token.value = "!=";
            token.type = token_relop;
        }
        return token;
    case '"':
    case '\'':
        return readString(token, c);
    case '$':
        return readDollar(token);
    case '%':
    case '*':
    case '+':
    case '-':
    case '/':
        token.type = token_operator;
        token.value = c;
        return token;
    case '&':
    case '|':
    case '^':
        token.value = c;
        if (peekIs(c)) {
            token.type = token_operator;
            token.value += c;
        }
        return token;
    case '(':
        token.type = token_openparen;
        token.value = c;
        return token;
    case ')':
        token.type = token_closeparen;
        token.value = c;
        return token;
    case ',':
        token.type = token_comma;
        token.value = c;
        return token;
    case '<':
    case '=':
    case '>':
        token.type = token_relop;
        token.value = c;
        if (peekIs('='))
            token.value += '=';
        return token;
    case '@':
        return readAtSign(token);
    case '\\':
        return readBackslash(token);
    case '{':
        token.type = token_openbrace;
        token.value = c;
        return readBrace(token);
    case '}':
        token.type = token_closebrace;
        token.value = c;
        return readBrace(token);
    default:
        break;
    }
    token.value = c;
    if (isDigit(c)) {
        token.type = token_integer;
        while (read(c)) {
            if (!isDigit(c)) {
                putback();
                break;
            }
            token.value += c;
        }
        return token;
    }
    if (isWordStart(c)) {
        putback();
        token.value.clear();
        token.type = readName(token.value, 0) ? token_id : token_error;
    }
    return token;
}

// Line ends inside a run begun by a blank are neither counted nor reset the
// column: the line counter then stands one lower than the true line.
Token Lex::readWhitespaceRun(Token token, char first)
{
    token.type = token_whitespace;
    token.value = first;
    char c;
    while (read(c)) {
        if (!isSpace(c)) {
            putback();
            break;
        }
        token.value += c;
    }
    // A run at column 1 is an indent. When indents are ignored its token is still returned, with
    // an empty value.
    if (token.column == 1 && ignoreIndent_)
        token.value.clear();
    if (!peekIs('@'))
        return token;
    // "@<" removes the blanks before it: the token stays, its text goes.
    if (peekIs('<')) {
        token.value.clear();
        return token;
    }
    if (peekIs('#')) {
        Token comment = startToken(token_comment);
        // startToken ran after "@#" was read, so the "@" lies two columns back: with two blanks
        // before it at the start of a line, 5 becomes 3.
        comment.column -= 2;
        return readComment(comment);
    }
    putback();
    return token;
}

Token Lex::readLineEndToken(Token token, char first)
{
    token.type = token_whitespace;
    readLineEnd(first, token.value);
    // A line end at column 1 closes an empty line; token.column was taken before readLineEnd reset
    // the counter.
    if (token.column == 1 && ignoreBlankLine_)
        token.value.clear();
    return token;
}

// Sorts what follows an "@": a word start begins a directive or macro, "#" a comment, and ">"
// drops the blanks and line ends after it. For other characters but "<", the character is put back
// and "@" is literal text.
Token Lex::readAtSign(Token token)
{
    char c;
    if (!read(c)) {
        token.type = token_text;
        token.value = "@";
        return token;
    }
    if (isWordStart(c)) {
        putback();
        return readWord(token);
    }
    if (c == '#')
        return readComment(token);
    token.type = token_whitespace;
    if (c == '<')
        return token;
    if (c == '>') {
        while (read(c)) {
            if (!isSpace(c)) {
                putback();
                break;
            }
        }
        return token;
    }
    putback();
    token.type = token_text;
    token.value = "@";
    return token;
}

Token Lex::readWord(Token token)
{
    std::string word;
    char c;
    while (read(c)) {
        if (!isNameChar(c)) {
            putback();
            break;
        }
        word += c;
    }
    token.value = "@" + word;
    // The whole word must match, and digits and dots belong to it: "@if" is token_if, while
    // "@if.a" falls through to token_usermacro.
    for (const ReservedWord& reserved : reservedWords) {
        if (word == reserved.word) {
            token.type = reserved.type;
            return token;
        }
    }
    // The switches are returned as comments, so getstricttoken skips them after the flag has
    // changed.
    token.type = token_comment;
    if (word == "ignoreindent" || word == "tpt_ignoreindent")
        ignoreIndent_ = true;
    else if (word == "noignoreindent" || word == "tpt_noignoreindent")
        ignoreIndent_ = false;
    else if (word == "ignoreblankline" || word == "tpt_ignoreblankline")
        ignoreBlankLine_ = true;
    else if (word == "noignoreblankline" || word == "tpt_noignoreblankline")
        ignoreBlankLine_ = false;
    else
        token.type = token_usermacro;
    return token;
}

// Called after "@#"; `token` holds the position of the "@".
Token Lex::readComment(Token token)
{
    token.type = token_comment;
    token.value = "@#";
    char c;
    while (read(c)) {
        if (isLineEnd(c)) {
            // A comment that starts its line takes the line end with it and leaves no empty line;
            // one after other text leaves the line end to the next token.
            if (token.column == 1) {
                std::string ignored;
                readLineEnd(c, ignored);
            } else {
                putback();
            }
            break;
        }
        // A backslash right before the line end belongs to the line join, not to the comment: both
        // characters go back so that readBackslash returns token_joinline next.
        if (c == '\\') {
            char after;
            if (read(after)) {
                putback();
                if (isLineEnd(after)) {
                    putback();
                    break;
                }
            }
        }
        token.value += c;
    }
    return token;
}

Token Lex::readBackslash(Token token)
{
    char c;
    token.type = token_escape;
    if (!read(c))
        return token;
    if (isLineEnd(c)) {
        token.type = token_joinline;
        readLineEnd(c, token.value);
        return token;
    }
    token.value = c;
    return token;
}

Token Lex::readString(Token token, char quote)
{
    token.type = token_error;
    char c;
    while (read(c)) {
        if (c == quote) {
            token.type = token_string;
            return token;
        }
        // An unescaped line end breaks the string off as token_error and goes back, still
        // uncounted.
        if (isLineEnd(c)) {
            putback();
            return token;
        }
        if (c == '\\') {
            // The escaped character is read here, past the quote test, so an escaped quote stays
            // in the string; characters without a case stand for themselves.
            if (!read(c))
                return token;
            switch (c) {
            case 'a':
                c = 7;
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            default:
                break;
            }
        }
        token.value += c;
    }
    return token;
}

Token Lex::readDollar(Token token)
{
    token.value = "$";
    if (!peekIs('{')) {
        token.type = token_text;
        return token;
    }
    token.value += '{';
    // The name is checked but not resolved: value keeps the source text, as in "${a[${b}]}".
    token.type = readBracedName(token.value, 0) ? token_id : token_error;
    return token;
}

// After "${": a well-formed name and its closing brace.
bool Lex::readBracedName(std::string& text, unsigned depth)
{
    char c;
    // Each nested "${" passes through here with a higher depth, so this check bounds the recursion
    // between readName, readIndex and this method.
    if (depth >= kMaxNestingDepth || !read(c))
        return false;
    putback();
    // Looks at one character before readName, which would accept an empty name: "${}" is refused
    // here.
    if (!isNameChar(c) && c != '$')
        return false;
    if (!readName(text, depth + 1) || !read(c))
        return false;
    if (c != '}')
        return false;
    text += c;
    return true;
}

// Stops in front of the first character that cannot continue a name; the end of the source is a
// valid stop too. False means a malformed index or "${" part, and what was read by then stays
// consumed.
bool Lex::readName(std::string& text, unsigned depth)
{
    char c;
    while (read(c)) {
        if (isNameChar(c)) {
            text += c;
        } else if (c == '[') {
            text += c;
            if (!readIndex(text, depth))
                return false;
        } else if (c == '$') {
            text += c;
            if (!read(c) || c != '{')
                return false;
            text += c;
            if (!readBracedName(text, depth))
                return false;
        } else {
            putback();
            break;
        }
    }
    return true;
}

// After "[": everything up to the matching "]", with "${...}" names checked.
bool Lex::readIndex(std::string& text, unsigned depth)
{
    // Inner brackets are counted, not recursed into: in "a[b[1]]" open goes 1, 2, 1, 0.
    unsigned open = 1;
    char c;
    while (read(c)) {
        text += c;
        if (c == '[') {
            ++open;
        } else if (c == ']') {
            if (--open == 0)
                return true;
        } else if (c == '$') {
            if (!read(c) || c != '{')
                return false;
            text += c;
            if (!readBracedName(text, depth))
                return false;
        }
    }
    return false;
}

// The blanks after a brace, then its line end or a comment with its line end.
Token Lex::readBrace(Token token)
{
    // value collects what is consumed, so getblock can copy it. Taking the line end here keeps it
    // from coming back as a whitespace token of its own.
    char c;
    while (read(c)) {
        if (c != ' ' && c != '\t') {
            putback();
            break;
        }
        token.value += c;
    }
    if (!read(c))
        return token;
    if (isLineEnd(c)) {
        readLineEnd(c, token.value);
        return token;
    }
    if (c == '@' && peekIs('#')) {
        token.value += "@#";
        while (read(c)) {
            if (isLineEnd(c)) {
                readLineEnd(c, token.value);
                break;
            }
            token.value += c;
        }
        return token;
    }
    putback();
    return token;
}

// Looks for an opening brace behind whitespace tokens. When another token turns up, it goes back
// to just after the first token, which stays consumed; restoreTokenLine chooses between that
// token's own line and the line reached after it.
bool Lex::enterBlock(Token& brace, bool restoreTokenLine)
{
    bool first = true;
    unsigned afterFirst = 0;
    unsigned lineOfFirst = 0;
    for (;;) {
        brace = getloosetoken();
        if (first) {
            afterFirst = index();
            lineOfFirst = restoreTokenLine ? brace.line : line_;
            first = false;
        }
        if (brace.type != token_whitespace)
            break;
    }
    if (brace.type == token_openbrace)
        return true;
    seek(afterFirst);
    line_ = lineOfFirst;
    return false;
}

// Rebuilds the block, both braces included, from token values; true means no block or no closing
// brace. Blanks dropped by "@<", "@>" or ignoreIndent_ are therefore missing from text. Braces
// inside a well-formed "${...}", an escape or a comment belong to that token and do not change
// depth, while braces between quotes do.
bool Lex::getblock(std::string& text, unsigned& line)
{
    Token token;
    if (!enterBlock(token, false))
        return true;
    text = token.value;
    line = line_;
    unsigned depth = 1;
    for (;;) {
        token = getloosetoken();
        if (token.type == token_eof)
            return true;
        // These tokens hold no backslash. Without adding it back, an escaped "}" would read as a
        // closing brace when text is lexed again.
        if (token.type == token_escape || token.type == token_joinline)
            text += '\\';
        text += token.value;
        if (token.type == token_openbrace)
            ++depth;
        else if (token.type == token_closebrace && --depth == 0)
            return false;
    }
}

bool Lex::ignoreblock()
{
    Token token;
    if (!enterBlock(token, true))
        return true;
    // Braces must be counted as in getblock, so that a skipped block ends where a taken one would.
    unsigned depth = 1;
    for (;;) {
        token = getloosetoken();
        if (token.type == token_eof)
            return true;
        if (token.type == token_openbrace)
            ++depth;
        else if (token.type == token_closebrace && --depth == 0)
            return false;
    }
}

} // namespace TPT
