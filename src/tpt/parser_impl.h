// The single pass of the template processor over the lexer's tokens. A
// nested parser (an included file, a macro body) has its own lexer, depths,
// errors and generator, and uses its parent's symbols, macros, functions and
// include paths.
#pragma once

#include "tpt/buffer.h"
#include "tpt/lex.h"
#include "tpt/object.h"
#include "tpt/parser.h"
#include "tpt/random32.h"
#include "tpt/render_budget.h"
#include "tpt/symbols.h"

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace TPT {

struct Macro
{
    std::vector<std::string> params;
    unsigned line = 1;
    std::string body;
};

class Parser_Impl
{
public:
    typedef std::map<std::string, Macro> MacroMap;
    typedef std::map<std::string, ParserFunc> FunctionMap;
    typedef std::vector<std::string> IncludePaths;

    explicit Parser_Impl(std::unique_ptr<Buffer> buffer);
    Parser_Impl(Buffer& buffer);
    Parser_Impl(Buffer& buffer, Parser_Impl& parent);

    Symbols& symbols() { return *symbols_; }
    Random32& generator() { return generator_; }

    // Null: a syntax pass, nothing is written.
    bool run(std::ostream* os);
    unsigned errorCount() const { return unsigned(errors_.size()); }
    const std::vector<std::string>& errors() const { return errors_; }
    void clearErrors() { errors_.clear(); }
    void addincludepath(const std::string& directory) { includePaths_->push_back(directory); }
    bool addfunction(const std::string& name, ParserFunc function);
    void setlimits(const RenderLimits& limits) { limits_ = limits; }

private:
    enum class LoopRequest { none, next, last };
    // abandoned: the body was too deep and has been skipped already.
    enum class LoopResult { carryOn, stop, abandoned };

    void installfuncs();
    void render(std::ostream* os);
    RenderBudget& budget() { return *budget_; }

    // Main loop and dispatch.
    void parse_main(std::ostream* os);
    void parse_dotoken(const Token& token, std::ostream* os);
    void write(std::ostream* os, const std::string& text);
    void parse_block(std::ostream* os);
    void ignore_block();
    void skipRestOfBlock();
    void skipParenGroup();

    // Control directives.
    void parse_if(std::ostream* os);
    bool parse_ifexpr(std::ostream* os);
    bool readCondition(bool& truth);
    void parse_foreach(std::ostream* os);
    void parse_while(std::ostream* os);
    LoopResult parse_loopblock(std::ostream* os);
    // The directives that stand for a value: @compare, @empty, @size, @rand
    // and the type tests.
    static bool isValueDirective(TokenTypes type);
    std::string valueDirective(const Token& token);
    std::string parse_compare(Object& params);
    std::string parse_empty(Object& params);
    std::string parse_size(Object& params);
    std::string parse_rand(Object& params);
    std::string parse_istype(Object& params, Object::obj_types type, const char* warning);

    // Expressions and parameter lists.
    Token parse_level0(const Token& current, Object& value);
    Token parse_binary(unsigned level, const Token& current, Object& value);
    Token parse_level5(const Token& current, Object& value);
    Token parse_level6(const Token& current, Object& value);
    Token parse_level7(const Token& current, Object& value);
    bool getparamlist(Object& params);
    bool getidparamlist(std::string& name, Object& params);
    bool getidlist(std::vector<std::string>& names);
    // "(", the id when `name` is given (a comma may follow it), the values,
    // ")"; true when the list does not parse or nests too deep.
    bool readParamList(std::string* name, Object& params);
    bool openParamList();
    bool readParamValues(Token token, Object& params);

    // Symbol directives, macros, functions and includes.
    void parse_set(bool onlyWhenEmpty);
    void parse_unset();
    void parse_push();
    // The symbol that @set or @push writes; null after "Invalid symbol" when
    // the name cannot be written or the symbol is among the values, which
    // would make it hold itself.
    ObjectPtr writableTarget(const std::string& name, const Object& params);
    void parse_pop();
    void parse_keys();
    void parse_using();
    void parse_macro();
    void user_macro(const Token& token, std::ostream* os);
    void userfunc(const std::string& name, ParserFunc function, std::ostream* os);
    void runMacro(const Macro& macro, Object& params, std::ostream* os);
    void parse_include(const Token& token, std::ostream* os);
    bool findInclude(const std::string& name, std::unique_ptr<Buffer>& source);

    void recorderror(const std::string& message);
    void recorderror(const std::string& message, const Token& token);

    std::unique_ptr<Buffer> ownBuffer_;
    Lex lex_;
    RenderLimits limits_;
    RenderBudget* budget_ = nullptr;
    bool nested_ = false;
    unsigned blockDepth_ = 0;
    unsigned loopDepth_ = 0;
    Symbols ownSymbols_;
    Symbols* symbols_;
    MacroMap ownMacros_;
    MacroMap* macros_;
    FunctionMap ownFunctions_;
    FunctionMap* functions_;
    IncludePaths ownIncludePaths_;
    IncludePaths* includePaths_;
    std::vector<std::string> errors_;
    Random32 generator_;
    LoopRequest pending_ = LoopRequest::none;
};

} // namespace TPT
