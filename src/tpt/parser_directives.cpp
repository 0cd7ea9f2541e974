// The directives that change symbols, define and call macros, call functions
// and include files.
#include "tpt/parser_impl.h"

#include "tpt/include_path.h"
#include "tpt/symbols_impl.h"

namespace TPT {

// Stores by the number of values: none gives an empty text, one is copied with its own kind,
// several become one array. With `onlyWhenEmpty` a symbol that already has content is left alone,
// and so is one for which no value is given.
void Parser_Impl::parse_set(bool onlyWhenEmpty)
{
    std::string name;
    Object params;
    if (getidparamlist(name, params))
        return;
    // Tested after the parameters have been read, so a skipped assignment still consumes its list
    // from the source.
    if (onlyWhenEmpty && !symbols_->empty(name))
        return;
    const Object::ArrayType& values = params.array();
    if (values.empty()) {
        if (!onlyWhenEmpty)
            symbols_->set(name, std::string());
        return;
    }
    const ObjectPtr target = writableTarget(name, params);
    if (!target)
        return;
    if (values.size() == 1)
        *target = *values[0];
    else
        *target = values;
}

// Finds the object to store into, or records an error and returns null. A target reachable from
// the parameters is refused, because it would then contain itself and its reference count could
// not fall to zero. As holds() also answers yes past the copy limit, "Invalid symbol" may mean
// that the limit was reached.
ObjectPtr Parser_Impl::writableTarget(const std::string& name, const Object& params)
{
    ObjectPtr target;
    if (symbols_->impl().getobjectforset(name, symbols_->impl().rootPtr(), target) ||
        params.holds(target.get())) {
        recorderror("Invalid symbol");
        return nullptr;
    }
    return target;
}

void Parser_Impl::parse_unset()
{
    std::string name;
    Object params;
    if (getidparamlist(name, params))
        return;
    // Extra parameters only bring a warning; the symbol is unset all the same.
    if (!params.array().empty())
        recorderror("Warning: @unset takes only an id parameter");
    symbols_->unset(name);
}

// Adds exactly one element per call: an empty text without values, a copy of a single value, or
// one nested array for several. Pushing two values onto an empty array leaves it with size 1, its
// element being an array of 2.
void Parser_Impl::parse_push()
{
    std::string name;
    Object params;
    if (getidparamlist(name, params))
        return;
    const ObjectPtr target = writableTarget(name, params);
    if (!target)
        return;
    const Object::ArrayType& values = params.array();
    ObjectPtr element;
    if (values.empty())
        element = std::make_shared<Object>(Object::type_scalar);
    else if (values.size() == 1)
        element = std::make_shared<Object>(*values[0]);
    else
        element = std::make_shared<Object>(values);
    // array() first turns a target of another kind into an empty array, so pushing onto a text
    // discards the text.
    target->array().push_back(element);
}

// Moves the last element of the second symbol into the first. Once the destination is resolved,
// each failure empties it, so a template does not go on with the value of an earlier pop.
void Parser_Impl::parse_pop()
{
    std::vector<std::string> names;
    if (getidlist(names))
        return;
    if (names.size() != 2) {
        recorderror("@pop takes destination and array parameters");
        return;
    }
    Symbols_Impl& table = symbols_->impl();
    ObjectPtr destination;
    if (table.getobjectforset(names[0], table.rootPtr(), destination)) {
        recorderror("Invalid symbol in first parameter");
        return;
    }
    ObjectPtr source;
    if (table.getobjectforset(names[1], table.rootPtr(), source)) {
        *destination = std::string();
        recorderror("Invalid symbol in second parameter`");
        return;
    }
    // The kind is tested before array() is called, which would otherwise convert the source and
    // wipe its content.
    if (source->type() != Object::type_array) {
        *destination = std::string();
        recorderror("Second parameter must be an array");
        return;
    }
    Object::ArrayType& elements = source->array();
    // Null slots at the end hold no value and are dropped until a real element is last.
    while (!elements.empty() && !elements.back())
        elements.pop_back();
    // An empty array has nothing to give: the destination becomes empty.
    if (elements.empty()) {
        *destination = std::string();
        return;
    }
    // Removed before the copy: the destination may be the array itself.
    const ObjectPtr last = elements.back();
    // `last` keeps the element alive after its slot is gone.
    elements.pop_back();
    // The popped element may contain the destination, and copying it there would close a cycle. It
    // has already left the array, so a refusal does not put it back.
    if (last->holds(destination.get())) {
        *destination = std::string();
        recorderror("Invalid symbol in first parameter");
        return;
    }
    *destination = *last;
}

void Parser_Impl::parse_keys()
{
    std::string name;
    Object params;
    if (getidparamlist(name, params))
        return;
    const Object::ArrayType& values = params.array();
    if (values.size() != 1) {
        recorderror("@keys takes two arguments");
        return;
    }
    // No holds() check is needed here: the stored elements are new texts that refer to nothing
    // else.
    ObjectPtr target;
    if (symbols_->impl().getobjectforset(name, symbols_->impl().rootPtr(), target)) {
        recorderror("Invalid symbol");
        return;
    }
    Object::ArrayType& keys = target->array();
    // Cleared before the argument's kind is checked, so a wrong argument leaves an empty array and
    // not old keys.
    keys.clear();
    if (values[0]->type() != Object::type_hash) {
        recorderror("Expected hash as second argument");
        return;
    }
    // The map is walked in key order, so the keys come out sorted whatever the order of insertion.
    for (const auto& entry : values[0]->hash())
        keys.push_back(std::make_shared<Object>(entry.first));
}

void Parser_Impl::parse_using()
{
    Object params;
    if (getparamlist(params))
        return;
    const Object::ArrayType& values = params.array();
    if (values.size() != 1)
        recorderror("Error: @using takes exactly 1 parameter");
    else if (!isScalar(values[0]))
        recorderror("Error: @using excpects string");
}

void Parser_Impl::parse_macro()
{
    if (blockDepth_ != 0) {
        recorderror("Macro may not be defined in sub-block");
        return;
    }
    Token token = lex_.getstricttoken();
    if (token.type == token_eof)
        return;
    if (token.type != token_openparen) {
        recorderror("Expected macro declaration");
        return;
    }
    token = lex_.getstricttoken();
    if (token.type == token_eof)
        return;
    if (token.type != token_id) {
        recorderror("Macro requires name parameter");
        return;
    }
    const std::string name = token.value;
    // Filled locally and stored only once the body has been read: a failed declaration leaves an
    // earlier macro of that name in place, a complete one replaces it.
    Macro macro;
    token = lex_.getstricttoken();
    if (token.type == token_eof) {
        recorderror("Unexpected end of file");
        return;
    }
    if (token.type != token_comma && token.type != token_closeparen) {
        recorderror("Expected close parenthesis", token);
        return;
    }
    // Each pass takes one comma and one name and ends on a comma or the closing parenthesis, so
    // leaving the loop means the list is closed. For a macro with parameters a and b, the first
    // pass ends on the comma after a, the second on the parenthesis.
    while (token.type == token_comma) {
        token = lex_.getstricttoken();
        if (token.type != token_id) {
            recorderror("Syntax error, expected identifier", token);
            return;
        }
        // runMacro() uses each parameter name as a plain key of the root hash, so an indexed or
        // braced name cannot serve.
        if (token.value.find_first_of("{[") != std::string::npos) {
            recorderror("Syntax error, invalid parameter name", token);
            return;
        }
        macro.params.push_back(token.value);
        token = lex_.getstricttoken();
        if (token.type != token_comma && token.type != token_closeparen) {
            recorderror("Syntax error, expected comma or close parenthesis", token);
            return;
        }
    }
    if (lex_.getblock(macro.body, macro.line)) {
        recorderror("Expected macro body {}");
        return;
    }
    (*macros_)[name] = macro;
}

// Looks among the registered functions first, so a function hides a macro of the same name. The
// first character of the token is not part of the name.
void Parser_Impl::user_macro(const Token& token, std::ostream* os)
{
    const std::string name = token.value.substr(1);
    const auto function = functions_->find(name);
    if (function != functions_->end()) {
        userfunc(token.value, function->second, os);
        return;
    }
    Object params;
    // Read before the macro is looked up, so a call to an undefined macro still consumes its
    // arguments.
    if (getparamlist(params))
        return;
    const auto macro = macros_->find(name);
    if (macro == macros_->end()) {
        recorderror("Undefined macro: " + name);
        return;
    }
    // A copy: the body may include a file that redefines this macro.
    runMacro(Macro(macro->second), params, os);
}

void Parser_Impl::userfunc(const std::string& callName, ParserFunc function, std::ostream* os)
{
    Object params;
    if (getparamlist(params))
        return;
    // A stream without a buffer drops what is written, so the function can run in a pass without
    // output too.
    std::ostream discard(nullptr);
    std::ostream& out = os ? *os : discard;
    // An exception from the function becomes an error entry and the rendering goes on.
    try {
        if (function(out, params))
            recorderror("Error reported by function " + callName + "()");
    } catch (const std::exception& e) {
        recorderror("EXCEPTION caused by function " + callName + "():" + e.what());
    } catch (...) {
        recorderror("EXCEPTION caused by function " + callName + "()");
    }
}

// Binds the arguments as root symbols, runs the body in a nested parser, then puts the former
// symbols back. Missing arguments become empty texts and surplus ones are ignored.
void Parser_Impl::runMacro(const Macro& macro, Object& params, std::ostream* os)
{
    const unsigned line = lex_.getlineno();
    NestingLevel level(budget(), line);
    // Depth and the total number of runs are separate limits. Both are checked before a symbol is
    // touched, so this return has nothing to restore.
    if (!level.entered() || !budget().startNestedRun(line))
        return;
    Symbols_Impl& table = symbols_->impl();
    const Object::ArrayType& values = params.array();
    std::vector<ObjectPtr> saved;
    for (size_t i = 0; i < macro.params.size(); ++i) {
        ObjectPtr previous;
        if (table.getobjectforget(macro.params[i], table.rootPtr(), previous))
            previous.reset();
        saved.push_back(previous);
        // A new object replaces the slot instead of being assigned into the old one, so the object
        // kept in `saved` is not changed by the binding.
        table.root().hash()[macro.params[i]] =
            std::make_shared<Object>(i < values.size() ? *values[i] : Object(std::string()));
    }
    std::string body = macro.body;
    // The lexer stops at a NUL and leaves it for the next read, so this one marks the end of the
    // body.
    body += '\0';
    Buffer buffer(body.data(), unsigned(body.size()));
    Parser_Impl nested(buffer, *this);
    nested.lex_.setlineno(macro.line);
    nested.parse_block(os);
    // Undone in reverse for the sake of repeated names: with parameters (a, a), saved[1] is the
    // first binding and saved[0] the caller's value, which must be put back last.
    for (size_t i = macro.params.size(); i-- > 0;) {
        Object::HashType& root = table.root().hash();
        if (saved[i])
            root[macro.params[i]] = saved[i];
        else
            root.erase(macro.params[i]);
    }
}

// Takes the first include directory whose candidate has content. An unreadable file gives an empty
// buffer, so an empty file counts as not found too and the search moves on.
bool Parser_Impl::findInclude(const std::string& name, std::unique_ptr<Buffer>& source)
{
    for (const std::string& directory : *includePaths_) {
        const std::string candidate = includeCandidate(directory, name, *includePaths_);
        if (candidate.empty())
            continue;
        std::unique_ptr<Buffer> buffer(new Buffer(candidate));
        if (buffer->size() > 0) {
            source = std::move(buffer);
            return true;
        }
    }
    return false;
}

void Parser_Impl::parse_include(const Token& token, std::ostream* os)
{
    const bool asText = token.type == token_includetext;
    Object params;
    if (getparamlist(params))
        return;
    const Object::ArrayType& values = params.array();
    if (values.size() != 1) {
        recorderror(asText ? "Error: @includetext takes exactly 1 parameter"
                           : "Error: @include takes exactly 1 parameter");
        return;
    }
    if (!isScalar(values[0])) {
        recorderror("Error: @include excpects string");
        return;
    }
    const std::string name = values[0]->scalar();
    std::unique_ptr<Buffer> source;
    if (!findInclude(name, source)) {
        recorderror("File Error: Could not read " + name);
        return;
    }
    if (asText) {
        // Read no more than the output may still take.
        std::string bytes;
        // Stops one byte past the room: with 10 bytes left, a longer file yields 11, so the write
        // still asks for more than the budget has.
        while (*source && bytes.size() <= budget().outputRoom())
            bytes += source->getnextchar();
        write(os, bytes);
        return;
    }
    const unsigned line = lex_.getlineno();
    // Held until the function returns, so an include inside the included file counts one level
    // deeper.
    NestingLevel level(budget(), line);
    if (!level.entered() || !budget().startNestedRun(line))
        return;
    Parser_Impl nested(*source, *this);
    nested.parse_main(os);
    // Appended as soon as the nested run ends, so its errors stand before those found after the
    // directive.
    errors_.insert(errors_.end(), nested.errors_.begin(), nested.errors_.end());
}

} // namespace TPT
