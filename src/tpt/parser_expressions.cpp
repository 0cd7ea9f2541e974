// Expressions and parameter lists of the template processor: a recursive
// descent in eight levels over strict tokens, computing in signed 64 bits.
#include "tpt/parser_impl.h"

#include "tpt/limited_output.h"
#include "tpt/numbers.h"
#include "tpt/symbols_impl.h"

#include <limits>
#include <sstream>

namespace TPT {

namespace {

// A higher number binds tighter; parse_binary climbs from kLogicalLevel and hands over to
// parse_level5 at kUnaryLevel. The three logical operators share one level and group from the
// left, so 1 || 0 && 0 is (1 || 0) && 0, which is 0.
const unsigned kLogicalLevel = 1;
const unsigned kRelationalLevel = 2;
const unsigned kAdditiveLevel = 3;
const unsigned kMultiplicativeLevel = 4;
const unsigned kUnaryLevel = 5;

bool isOperatorOf(unsigned level, const Token& token)
{
    const char first = token.value.empty() ? 0 : token.value[0];
    switch (level) {
    case kLogicalLevel:
        return token.type == token_operator && (token.value == "&&" || token.value == "||" || token.value == "^^");
    case kRelationalLevel:
        return token.type == token_relop;
    case kAdditiveLevel:
        return token.type == token_operator && (first == '+' || first == '-');
    default:
        return token.type == token_operator && (first == '*' || first == '/' || first == '%');
    }
}

// Wrapping arithmetic; a division without an answer (by 0, or the most
// negative number by -1) gives 0 rather than stopping the engine.
int64_t divide(int64_t a, int64_t b, bool remainder)
{
    if (b == 0 || (a == std::numeric_limits<int64_t>::min() && b == -1))
        return 0;
    return remainder ? a % b : a / b;
}

// Both operands are already evaluated when they arrive, so && and || do not short-circuit: a macro
// call on the right runs whatever the left side is. The operators compared as whole strings come
// first because the switch looks at the first character only.
int64_t apply(const std::string& op, int64_t a, int64_t b)
{
    // Unsigned operands wrap modulo 2^64, where overflow of the signed ones would be undefined
    // behaviour.
    const uint64_t ua = uint64_t(a);
    const uint64_t ub = uint64_t(b);
    if (op == "&&")
        return a != 0 && b != 0;
    if (op == "||")
        return a != 0 || b != 0;
    if (op == "^^")
        return (a == 0) != (b == 0);
    if (op == "==")
        return a == b;
    if (op == "!=")
        return a != b;
    if (op == "<")
        return a < b;
    if (op == ">")
        return a > b;
    if (op == "<=")
        return a <= b;
    if (op == ">=")
        return a >= b;
    if (op == "=")
        return a;
    switch (op[0]) {
    case '+':
        return int64_t(ua + ub);
    case '-':
        return int64_t(ua - ub);
    case '*':
        return int64_t(ua * ub);
    case '/':
        return divide(a, b, false);
    default:
        return divide(a, b, true);
    }
}

} // namespace

// Each level takes the first token of its expression, already read, and returns the first token it
// did not use. A caller must go on from the returned token; reading another one from the lexer
// would lose it.
Token Parser_Impl::parse_level0(const Token& current, Object& value)
{
    if (current.type == token_eof) {
        recorderror("Unexpected end of file");
        value = current;
        return current;
    }
    return parse_binary(kLogicalLevel, current, value);
}

Token Parser_Impl::parse_binary(unsigned level, const Token& current, Object& value)
{
    if (level == kUnaryLevel)
        return parse_level5(current, value);
    // The left operand comes from the next tighter level, and the loop then folds from the left:
    // 10 - 4 - 3 holds 10, then 6, then 3. Without an operator after it the value is never
    // converted, so a string keeps its text and an array stays an array.
    Token lookahead = parse_binary(level + 1, current, value);
    // After a left side that is not a scalar the operator is not consumed. It goes back up to
    // readParamValues, which rejects it because it is neither a comma nor a closing parenthesis.
    while (value.type() == Object::type_scalar && isOperatorOf(level, lookahead)) {
        const Token op = lookahead;
        Object right;
        lookahead = parse_binary(level + 1, lex_.getstricttoken(), right);
        // A right side that is not a scalar counts as 0, so 5 + an array gives 5.
        const int64_t b = right.type() == Object::type_scalar ? str2num(right.scalar()) : 0;
        value = num2str(apply(op.value, str2num(value.scalar()), b));
    }
    return lookahead;
}

Token Parser_Impl::parse_level5(const Token& current, Object& value)
{
    const char first = current.value.empty() ? 0 : current.value[0];
    // The type is tested as well as the character, so a string token whose text begins with "-" is
    // still an ordinary value.
    if (current.type != token_operator || (first != '+' && first != '-' && first != '!'))
        return parse_level6(current, value);
    Object operand;
    // The operand is read one level down, so the prefix binds tighter than any binary operator,
    // and a second prefix comes back as a token instead of a scalar.
    const Token lookahead = parse_level6(lex_.getstricttoken(), operand);
    if (operand.type() != Object::type_scalar) {
        // Only one prefix operator: the list fails at this one.
        value = current;
        return current;
    }
    const int64_t number = str2num(operand.scalar());
    if (first == '+')
        value = num2str(number);
    else if (first == '-')
        value = num2str(int64_t(0 - uint64_t(number)));
    else
        value = std::string(number == 0 ? "1" : "0");
    return lookahead;
}

Token Parser_Impl::parse_level6(const Token& current, Object& value)
{
    // For "(" this call reads nothing and only leaves the token in `value`, which both paths below
    // replace.
    Token lookahead = parse_level7(current, value);
    if (current.type != token_openparen)
        return lookahead;
    // Each open parenthesis recurses through all the levels again, so it is counted against the
    // nesting limit to bound the stack.
    NestingLevel level(budget(), current.line);
    if (!level.entered()) {
        // Skipping to the matching ")" keeps the tokens in step: the group becomes an empty scalar
        // and the list around it parses on.
        skipParenGroup();
        value = std::string();
        return lex_.getstricttoken();
    }
    lookahead = parse_level0(lex_.getstricttoken(), value);
    if (lookahead.type == token_closeparen)
        return lex_.getstricttoken();
    recorderror("Syntax error, expected )");
    return lookahead;
}

Token Parser_Impl::parse_level7(const Token& current, Object& value)
{
    if (isValueDirective(current.type)) {
        // The directive reads its own list up to the ")", so one more token is needed as the
        // lookahead.
        value = valueDirective(current);
        return lex_.getstricttoken();
    }
    switch (current.type) {
    case token_id: {
        ObjectPtr found;
        // True means that the symbol was not found, which gives an empty scalar and no error. A
        // found object is assigned whole, so arrays and hashes can be parameters too.
        if (symbols_->impl().getobjectforget(current.value, symbols_->impl().rootPtr(), found))
            value = std::string();
        else
            value = *found;
        break;
    }
    case token_integer:
    case token_string:
        value = current.value;
        break;
    case token_usermacro: {
        std::ostringstream captured;
        LimitedOutput limited(captured.rdbuf(), budget());
        std::ostream out(&limited);
        user_macro(current, &out);
        value = captured.str();
        break;
    }
    default:
        // A token that starts no value is handed back unused. It also stays in `value`, where its
        // type tells the callers that there is no scalar to compute with.
        value = current;
        return current;
    }
    return lex_.getstricttoken();
}

bool Parser_Impl::openParamList()
{
    const Token token = lex_.getstricttoken();
    if (token.type == token_openparen)
        return false;
    recorderror("Syntax error, parameters must be enclosed in parenthesis", token);
    return true;
}

// From the first token after "(" (or after the name) to the closing ")".
bool Parser_Impl::readParamValues(Token token, Object& params)
{
    for (;;) {
        // Tested before each value, so "()" gives no values and "(1,)" gives one.
        if (token.type == token_closeparen || token.type == token_eof)
            return false;
        Object value;
        const Token lookahead = parse_level0(token, value);
        params.array().push_back(std::make_shared<Object>(value));
        if (lookahead.type == token_closeparen)
            return false;
        if (lookahead.type != token_comma) {
            recorderror("Syntax error, expected comma or close parenthesis", lookahead);
            return true;
        }
        token = lex_.getstricttoken();
    }
}

bool Parser_Impl::getparamlist(Object& params) { return readParamList(nullptr, params); }

bool Parser_Impl::getidparamlist(std::string& name, Object& params) { return readParamList(&name, params); }

bool Parser_Impl::readParamList(std::string* name, Object& params)
{
    // Done before anything can fail, so `params` is an array on every return.
    params.settype(Object::type_array);
    if (openParamList())
        return true;
    NestingLevel level(budget(), lex_.getlineno());
    if (!level.entered()) {
        // The list still counts as failed, but the lexer is left behind its ")".
        skipParenGroup();
        return true;
    }
    Token token = lex_.getstricttoken();
    if (name) {
        if (token.type != token_id) {
            recorderror("Syntax error, expected id", token);
            return true;
        }
        *name = token.value;
        token = lex_.getstricttoken();
        if (token.type == token_comma)
            token = lex_.getstricttoken();
    }
    return readParamValues(token, params);
}

bool Parser_Impl::getidlist(std::vector<std::string>& names)
{
    if (openParamList())
        return true;
    for (;;) {
        Token token = lex_.getstricttoken();
        // As in readParamValues, a comma may stand before the ")": "(a, b,)" gives two names.
        // Names read before an error remain in `names`.
        if (token.type == token_closeparen || token.type == token_eof)
            return false;
        if (token.type != token_id) {
            recorderror("Syntax error, expected id", token);
            return true;
        }
        names.push_back(token.value);
        token = lex_.getstricttoken();
        if (token.type == token_closeparen)
            return false;
        if (token.type != token_comma) {
            recorderror("Syntax error, expected comma or close parenthesis", token);
            return true;
        }
    }
}

} // namespace TPT
