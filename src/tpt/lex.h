// Cuts a template source into tokens. Loose mode reads template text, where
// only nine characters are special; strict mode reads parameter lists and
// expressions, classifying every character and skipping white space and
// comments. Also decides which blanks and line ends of the template reach the
// output (the whitespace switches, "@<", "@>", comments, brace swallowing).
#pragma once

#include "tpt/buffer.h"
#include "tpt/token.h"

#include <string>

namespace TPT {

class Lex
{
public:
    explicit Lex(Buffer& buffer) : buffer_(buffer) {}

    Token getloosetoken();
    Token getstricttoken();
    Token getspecialtoken();
    // Only right for tokens whose text is what was read.
    void unget(const Token& token);
    unsigned index() const { return buffer_.offset(); }
    // True on failure; the line counter is left to the caller.
    bool seek(unsigned offset) { return buffer_.seek(offset); }
    unsigned getlineno() const { return line_; }
    void setlineno(unsigned line) { line_ = line; }
    void newline();
    // Both false on success.
    bool getblock(std::string& text, unsigned& line);
    bool ignoreblock();

private:
    bool read(char& c);
    void putback();
    bool peekIs(char expected);
    bool atLineOne() const { return line_ == 1 && column_ == 1; }
    Token startToken(TokenTypes type) const;
    void readLineEnd(char first, std::string& text);
    Token skipFirstLine(Token token);
    // Reads a token's first character. False, with the token to return
    // instead, at the end of the input, at a NUL (left for the next read)
    // and at a "#!" line that opens the input.
    bool readFirst(Token& token, char& c);
    Token readWhitespaceRun(Token token, char first);
    Token readLineEndToken(Token token, char first);
    Token readAtSign(Token token);
    Token readWord(Token token);
    Token readComment(Token token);
    Token readBackslash(Token token);
    Token readString(Token token, char quote);
    Token readDollar(Token token);
    Token readBrace(Token token);
    bool readName(std::string& text, unsigned depth);
    bool readIndex(std::string& text, unsigned depth);
    bool readBracedName(std::string& text, unsigned depth);
    // Reads the first non-white-space loose token of a block; false when it is
    // not an opening brace, after going back to just past the first token read.
    bool enterBlock(Token& brace, bool restoreTokenLine);

    Buffer& buffer_;
    unsigned line_ = 1;
    unsigned column_ = 1;
    bool ignoreIndent_ = false;
    bool ignoreBlankLine_ = false;
};

} // namespace TPT
