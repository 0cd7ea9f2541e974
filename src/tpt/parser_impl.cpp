/*
 * Processes a template in one pass: each loose token goes to parse_dotoken, which writes text,
 * changes symbols or enters a directive that reads its own parameters and block. Evaluation
 * happens while reading, so there is no tree, and loops repeat by moving the lexer back to a saved
 * position and line. run must come first, because it sets the budget that rendering, blocks and
 * parameter lists dereference. Errors are collected as text and parsing usually goes on after
 * them, so a directive that gives up on a block still has to move the lexer past it.
 */
#include "tpt/parser_impl.h"

#include "tpt/functions.h"
#include "tpt/limited_output.h"
#include "tpt/numbers.h"
#include "tpt/symbols_impl.h"

#include <cstring>

namespace TPT {

namespace {

// Raises a depth counter for one scope.
class CountedScope
{
public:
    explicit CountedScope(unsigned& counter) : counter_(counter) { ++counter_; }
    ~CountedScope() { --counter_; }
    // A copy would lower the counter a second time.
    CountedScope(const CountedScope&) = delete;
    CountedScope& operator=(const CountedScope&) = delete;

private:
    unsigned& counter_;
};

// The modulus when @rand gets no usable parameter; results then run from 0 to 4294967294.
const int64_t kDefaultRandModulus = 4294967295LL;

} // namespace

// Members are initialised in the order of their declaration, and ownBuffer_ is declared before
// lex_, so the buffer is in place when the lexer takes it.
Parser_Impl::Parser_Impl(std::unique_ptr<Buffer> buffer)
    : ownBuffer_(std::move(buffer)), lex_(*ownBuffer_), ownSymbols_(true), symbols_(&ownSymbols_),
      macros_(&ownMacros_), functions_(&ownFunctions_), includePaths_(&ownIncludePaths_)
{
    installfuncs();
}

Parser_Impl::Parser_Impl(Buffer& buffer)
    : lex_(buffer), ownSymbols_(true), symbols_(&ownSymbols_), macros_(&ownMacros_), functions_(&ownFunctions_),
      includePaths_(&ownIncludePaths_)
{
    installfuncs();
}

// The tables are the parent's own, not copies: what this parser defines stays defined in the
// parent, and the parent must outlive it. The built-in functions are already in the shared table,
// so they are not installed again.
Parser_Impl::Parser_Impl(Buffer& buffer, Parser_Impl& parent)
    : lex_(buffer), budget_(parent.budget_), nested_(true), symbols_(parent.symbols_), macros_(parent.macros_),
      functions_(parent.functions_), includePaths_(parent.includePaths_)
{
}

void Parser_Impl::installfuncs()
{
    for (const BuiltinFunction& builtin : builtinFunctions())
        ownFunctions_[builtin.name] = builtin.function;
}

bool Parser_Impl::addfunction(const std::string& name, ParserFunc function)
{
    // "@name" and "name" are the same key. A name already taken, built-in ones included, is left
    // as it is and the result is true.
    const std::string key = !name.empty() && name[0] == '@' ? name.substr(1) : name;
    if (functions_->count(key) > 0)
        return true;
    (*functions_)[key] = function;
    return false;
}

// True when errors_ is not empty. The list is not cleared here, so errors of an earlier run count
// until clearErrors is called.
bool Parser_Impl::run(std::ostream* os)
{
    // The budget is found through the thread and not through the parent, so a parser built without
    // a parent also joins a rendering in progress.
    RenderBudget* active = RenderBudget::current();
    if (!active) {
        RenderBudget own(limits_);
        budget_ = &own;
        render(os);
        // These two limits only set a flag in the budget, so their message is made here. Depth,
        // nested runs and loop passes leave their own entries, which are appended below.
        if (own.outputExceeded())
            recorderror("Error: output limit reached");
        if (own.copiesExceeded())
            recorderror("Error: copy limit reached");
        errors_.insert(errors_.end(), own.entries().begin(), own.entries().end());
        // The budget ends with this block, so the pointer must not be kept.
        budget_ = nullptr;
        return !errors_.empty();
    }
    // A rendering inside a rendering (a name or an index to resolve) counts
    // against the limits of the one that is running.
    budget_ = active;
    const unsigned line = lex_.getlineno();
    NestingLevel level(*active, line);
    // A refused run writes nothing. Its message goes to this parser's own errors, apart from the
    // entry that the budget keeps.
    if (!level.entered() || !active->startNestedRun(line)) {
        recorderror("Error: nesting too deep");
        return true;
    }
    render(os);
    return !errors_.empty();
}

void Parser_Impl::render(std::ostream* os)
{
    if (!os) {
        parse_main(nullptr);
        return;
    }
    // Wraps the stream buffer and not the stream, so a write error marks the local stream and
    // leaves the state of the caller's stream alone.
    LimitedOutput limited(os->rdbuf(), budget());
    std::ostream out(&limited);
    parse_main(&out);
}

void Parser_Impl::parse_main(std::ostream* os)
{
    for (;;) {
        const Token token = lex_.getloosetoken();
        if (token.type == token_eof)
            return;
        parse_dotoken(token, os);
    }
}

void Parser_Impl::write(std::ostream* os, const std::string& text)
{
    if (os && !text.empty())
        os->write(text.data(), std::streamsize(text.size()));
}

void Parser_Impl::parse_dotoken(const Token& token, std::ostream* os)
{
    if (isValueDirective(token.type)) {
        write(os, valueDirective(token));
        return;
    }
    switch (token.type) {
    case token_text:
    case token_whitespace:
    case token_escape:
        write(os, token.value);
        return;
    case token_comment:
    case token_joinline:
        return;
    case token_id: {
        std::string value;
        // An unknown symbol writes nothing and is no error.
        if (!symbols_->get(token.value, value))
            write(os, value);
        return;
    }
    case token_usermacro:
        user_macro(token, os);
        return;
    case token_if:
        parse_if(os);
        return;
    case token_foreach:
        parse_foreach(os);
        return;
    case token_while:
        parse_while(os);
        return;
    case token_next:
    case token_last:
        // The depth belongs to this parser, so in an included file or a macro body @next and @last
        // need a loop of their own, even when the call stands inside one. The request is only
        // noted here: parse_loopblock acts on it once the directive around it has returned, and
        // the rest of an enclosing @if block is still processed first.
        if (loopDepth_ == 0)
            recorderror("Syntax error", token);
        else
            pending_ = token.type == token_next ? LoopRequest::next : LoopRequest::last;
        return;
    case token_include:
    case token_includetext:
        parse_include(token, os);
        return;
    case token_using:
        parse_using();
        return;
    case token_set:
        parse_set(false);
        return;
    case token_setif:
        parse_set(true);
        return;
    case token_push:
        parse_push();
        return;
    case token_pop:
        parse_pop();
        return;
    case token_unset:
        parse_unset();
        return;
    case token_keys:
        parse_keys();
        return;
    case token_macro:
        parse_macro();
        return;
    case token_eof:
        recorderror("Unexpected end of file");
        return;
    default:
        recorderror("Syntax error", token);
        return;
    }
}

void Parser_Impl::parse_block(std::ostream* os)
{
    NestingLevel level(budget(), lex_.getlineno());
    // The block is skipped rather than left unread, or its text would be taken for the text after
    // it.
    if (!level.entered()) {
        ignore_block();
        return;
    }
    CountedScope block(blockDepth_);
    Token token = lex_.getstricttoken();
    // A wrong token is reported and dropped; reading then goes on to the next "}" as if the block
    // had been opened.
    if (token.type != token_openbrace)
        recorderror("Expected open brace '{'", token);
    for (;;) {
        token = lex_.getloosetoken();
        if (token.type == token_closebrace)
            return;
        if (token.type == token_eof) {
            recorderror("Unexpected end of file");
            return;
        }
        parse_dotoken(token, os);
    }
}

void Parser_Impl::ignore_block()
{
    if (lex_.ignoreblock())
        recorderror("Error, expected { block }");
}

// What is left of a loop body after it asked to stop.
void Parser_Impl::skipRestOfBlock()
{
    // Starts at 1 because parse_loopblock has already read the brace that opened the body.
    unsigned open = 1;
    for (;;) {
        const Token token = lex_.getloosetoken();
        if (token.type == token_eof)
            return;
        if (token.type == token_openbrace)
            ++open;
        else if (token.type == token_closebrace && --open == 0)
            return;
    }
}

// A parenthesised group too deep to evaluate, after its "(".
void Parser_Impl::skipParenGroup()
{
    unsigned open = 1;
    for (;;) {
        const Token token = lex_.getstricttoken();
        if (token.type == token_eof)
            return;
        if (token.type == token_openparen)
            ++open;
        else if (token.type == token_closeparen && --open == 0)
            return;
    }
}

// False when there is no usable condition, with `truth` left alone. Only the first value decides:
// (0, 1) is false, with a warning.
bool Parser_Impl::readCondition(bool& truth)
{
    Object params;
    if (getparamlist(params))
        return false;
    const Object::ArrayType& values = params.array();
    if (values.empty()) {
        recorderror("Syntax error, expected expression");
        return false;
    }
    if (values.size() > 1)
        recorderror("Warning: extra parameters ignored");
    if (values[0]->type() != Object::type_scalar) {
        recorderror("Error: Excpected scalar expression");
        return false;
    }
    truth = str2num(values[0]->scalar()) != 0;
    return true;
}

// Tells parse_if whether the branch was taken. A condition that could not be read counts as not
// taken, so a later @elsif or @else still gets its chance.
bool Parser_Impl::parse_ifexpr(std::ostream* os)
{
    bool truth = false;
    if (!readCondition(truth))
        return false;
    if (truth)
        parse_block(os);
    else
        ignore_block();
    return truth;
}

void Parser_Impl::parse_if(std::ostream* os)
{
    bool taken = parse_ifexpr(os);
    for (;;) {
        // Saved before every look ahead: a token that continues no @if belongs to the text behind
        // it and has to be read again as a loose token, with the whitespace before it.
        const unsigned position = lex_.index();
        const unsigned line = lex_.getlineno();
        const Token token = lex_.getstricttoken();
        if (token.type == token_elsif) {
            if (!taken) {
                taken = parse_ifexpr(os);
                continue;
            }
            // The condition of a branch no longer wanted is still evaluated, macro calls included,
            // because reading the list is what moves the lexer to the block.
            Object ignored;
            if (!getparamlist(ignored))
                ignore_block();
            continue;
        }
        if (token.type == token_else) {
            if (taken)
                ignore_block();
            else
                parse_block(os);
            return;
        }
        // The line counter as it stood at the position read again, so that
        // the line ends between are not counted twice.
        lex_.seek(position);
        lex_.setlineno(line);
        return;
    }
}

void Parser_Impl::parse_foreach(std::ostream* os)
{
    const Token first = lex_.getstricttoken();
    // The loop variable when no name stands before the list.
    std::string variable = ".";
    if (first.type == token_id)
        variable = first.value;
    else
        lex_.unget(first);
    Object params;
    if (getparamlist(params))
        return;
    ObjectPtr target;
    if (symbols_->impl().getobjectforset(variable, symbols_->impl().rootPtr(), target)) {
        recorderror("Invalid identifier");
        ignore_block();
        return;
    }
    // The passes are fixed before the first one runs, and the shared pointers keep the elements
    // alive whatever the body does to the symbols. Arrays are opened one level deep and their null
    // elements dropped. A single empty scalar gives no pass, but ("", "a") gives two.
    std::vector<ObjectPtr> passes;
    const Object::ArrayType& values = params.array();
    for (const ObjectPtr& value : values) {
        if (value->type() == Object::type_array) {
            for (const ObjectPtr& element : value->array()) {
                if (element)
                    passes.push_back(element);
            }
        } else if (values.size() != 1 || value->type() != Object::type_scalar || !value->scalar().empty()) {
            passes.push_back(value);
        }
    }
    const unsigned position = lex_.index();
    const unsigned line = lex_.getlineno();
    for (const ObjectPtr& value : passes) {
        // Assigning a value that contains the loop variable would make the variable hold itself.
        if (value->holds(target.get())) {
            recorderror("Invalid identifier");
            break;
        }
        if (!budget().countLoopPass(line))
            break;
        *target = *value;
        const LoopResult result = parse_loopblock(os);
        // Done after the last pass too, and before any break on the result, so that the lexer
        // stands before the body whenever the loop ends. The ignore_block below then steps over it
        // exactly once, also when there was no pass at all.
        lex_.seek(position);
        lex_.setlineno(line);
        if (result != LoopResult::carryOn)
            break;
    }
    ignore_block();
}

void Parser_Impl::parse_while(std::ostream* os)
{
    // The position lies before the condition, so every pass reads and evaluates it again.
    const unsigned position = lex_.index();
    const unsigned line = lex_.getlineno();
    for (;;) {
        bool truth = false;
        if (!readCondition(truth))
            return;
        // The condition is tested first, so the final, false evaluation is not counted as a pass.
        if (!truth || !budget().countLoopPass(line)) {
            ignore_block();
            return;
        }
        // The three results leave the lexer in different places. After `abandoned` it is already
        // behind the body, after `stop` it is in the middle and the rest must be skipped, and
        // after `carryOn` its place does not matter because of the seek.
        const LoopResult result = parse_loopblock(os);
        if (result == LoopResult::abandoned)
            return;
        if (result == LoopResult::stop) {
            skipRestOfBlock();
            return;
        }
        if (lex_.seek(position)) {
            recorderror("Parser internal error in @while");
            return;
        }
        lex_.setlineno(line);
    }
}

Parser_Impl::LoopResult Parser_Impl::parse_loopblock(std::ostream* os)
{
    NestingLevel level(budget(), lex_.getlineno());
    if (!level.entered()) {
        ignore_block();
        return LoopResult::abandoned;
    }
    CountedScope block(blockDepth_);
    CountedScope loop(loopDepth_);
    // A request noted before this body began must not end its first pass.
    pending_ = LoopRequest::none;
    Token token = lex_.getstricttoken();
    if (token.type != token_openbrace)
        recorderror("Expected open brace '{'", token);
    for (;;) {
        token = lex_.getloosetoken();
        switch (token.type) {
        // Both end the pass at once; the callers move the lexer themselves, so what is left after
        // @next need not be read.
        case token_closebrace:
        case token_next:
            return LoopResult::carryOn;
        case token_eof:
            recorderror("Unexpected end of file");
            return LoopResult::carryOn;
        case token_last:
            return LoopResult::stop;
        default:
            break;
        }
        parse_dotoken(token, os);
        // Taken and cleared before returning, so that a request ends only the innermost loop and
        // an outer one does not see it.
        const LoopRequest request = pending_;
        pending_ = LoopRequest::none;
        if (request == LoopRequest::last)
            return LoopResult::stop;
        if (request == LoopRequest::next)
            return LoopResult::carryOn;
    }
}

// Has to agree with the switch in valueDirective: a type added only here would be answered there
// as @ishash.
bool Parser_Impl::isValueDirective(TokenTypes type)
{
    switch (type) {
    case token_compare:
    case token_empty:
    case token_size:
    case token_rand:
    case token_isscalar:
    case token_isarray:
    case token_ishash:
        return true;
    default:
        return false;
    }
}

std::string Parser_Impl::valueDirective(const Token& token)
{
    Object params;
    // A list that does not parse gives an empty string, and the error is already recorded.
    if (getparamlist(params))
        return std::string();
    switch (token.type) {
    case token_compare:
        return parse_compare(params);
    case token_empty:
        return parse_empty(params);
    case token_size:
        return parse_size(params);
    case token_rand:
        return parse_rand(params);
    case token_isscalar:
        return parse_istype(params, Object::type_scalar, "Warning: @isscalar ignoring extra parameters");
    case token_isarray:
        return parse_istype(params, Object::type_array, "Warning: @isarray ignoring extra parameters");
    default:
        return parse_istype(params, Object::type_hash, "Warning: @ishash ignoring extra parameters");
    }
}

std::string Parser_Impl::parse_compare(Object& params)
{
    const Object::ArrayType& values = params.array();
    if (values.size() < 2) {
        recorderror("Error: @compare takes two parameters");
        // No parameter gives an empty string, a single one "-1".
        return values.empty() ? std::string() : std::string("-1");
    }
    if (values.size() > 2)
        recorderror("Warning: @compare ignoring extra parameter(s)");
    if (values[0]->type() != Object::type_scalar || values[1]->type() != Object::type_scalar) {
        recorderror("Error: Expected scalar expression");
        return std::string();
    }
    // Only the sign of the result is defined by strcmp, so templates should test for below, equal
    // to or above 0. The comparison ends at the first NUL byte.
    return num2str(std::strcmp(values[0]->scalar().c_str(), values[1]->scalar().c_str()));
}

std::string Parser_Impl::parse_empty(Object& params)
{
    const Object::ArrayType& values = params.array();
    // No parameter at all counts as empty.
    if (values.empty())
        return "1";
    if (values[0]->type() != Object::type_scalar) {
        recorderror("Error: Expected scalar expression");
        return std::string();
    }
    if (values.size() > 1)
        recorderror("Warning: @empty takes one argument");
    return values[0]->scalar().empty() ? "1" : "0";
}

// Adds up all parameters: a scalar counts 1 unless empty, an array its non-null elements, and a
// hash 2 for each entry, its key and its value. A word, an array of 3 and a hash of 2 entries give
// 1 + 3 + 4 = 8.
std::string Parser_Impl::parse_size(Object& params)
{
    int64_t total = 0;
    for (const ObjectPtr& value : params.array()) {
        switch (value->type()) {
        case Object::type_scalar:
            total += value->scalar().empty() ? 0 : 1;
            break;
        case Object::type_array:
            for (const ObjectPtr& element : value->array())
                total += element ? 1 : 0;
            break;
        case Object::type_hash:
            total += 2 * int64_t(value->hash().size());
            break;
        default:
            break;
        }
    }
    return num2str(total);
}

std::string Parser_Impl::parse_rand(Object& params)
{
    const Object::ArrayType& values = params.array();
    int64_t modulus = kDefaultRandModulus;
    if (!values.empty()) {
        if (values[0]->type() == Object::type_scalar)
            modulus = str2num(values[0]->scalar());
        else
            recorderror("Error: Expected scalar expression");
    }
    if (values.size() > 1)
        recorderror("Warning: @rand takes zero or one arguments");
    // Never negative, since it widens 32 unsigned bits, and so the remainder is not negative
    // either, even for a negative modulus: 7 % -5 is 2. The number is drawn before the modulus is
    // tested, so a modulus of 0 also advances the generator.
    const int64_t number = int64_t(generator_.random32());
    // A modulus of 0 has no remainder: 0, with no entry.
    return num2str(modulus == 0 ? 0 : number % modulus);
}

std::string Parser_Impl::parse_istype(Object& params, Object::obj_types type, const char* warning)
{
    const Object::ArrayType& values = params.array();
    if (values.size() > 1)
        recorderror(warning);
    return !values.empty() && values[0]->type() == type ? "1" : "0";
}

// Uses the line the lexer has reached, which may lie after the cause; the overload with a token
// reports that token's line.
void Parser_Impl::recorderror(const std::string& message)
{
    errors_.push_back(message + " at line " + num2str(lex_.getlineno()));
}

void Parser_Impl::recorderror(const std::string& message, const Token& token)
{
    errors_.push_back(message + " at line " + num2str(token.line) + " near <" + toktypestr(token.type) + "> '" +
                      token.value + "'");
}

} // namespace TPT
