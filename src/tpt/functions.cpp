/*
 * Produces the output of the built-in template functions. Each reads its arguments from
 * params.array() and writes its result as text; some write a partial result before they report an
 * error. The numeric functions gather their input through forEachScalar, concat, html and url go
 * through writeEachScalar, and the case and padding pairs share changeCase and pad.
 * builtinFunctions ties the functions to the names they are installed under.
 */
#include "tpt/functions.h"

#include "tpt/limits.h"
#include "tpt/numbers.h"
#include "tpt/object.h"
#include "tpt/render_budget.h"
#include "util/http_utils.h"
#include "util/util.h"

namespace TPT {

namespace {

void writeText(std::ostream& os, const std::string& text) { os.write(text.data(), std::streamsize(text.size())); }

// What the running rendering may still write.
size_t outputRoom()
{
    // Without a running budget the general output limit applies.
    const RenderBudget* budget = RenderBudget::current();
    return budget ? budget->outputRoom() : kMaxOutputBytes;
}

// Visits every scalar value and every scalar element of an array value;
// notes any value of another kind.
template <typename Visit>
void forEachScalar(Object& params, bool& sawOther, Visit visit)
{
    for (const ObjectPtr& value : params.array()) {
        if (isScalar(value)) {
            visit(value->scalar());
        } else if (value->type() == Object::type_array) {
            // Arrays are opened one level deep; an element that is not scalar is skipped without
            // setting sawOther.
            for (const ObjectPtr& element : value->array()) {
                if (isScalar(element))
                    visit(element->scalar());
            }
        } else {
            sawOther = true;
        }
    }
}

// Writes the text of every scalar value as transform makes it, in order;
// true when a value of another kind was passed over.
template <typename Transform>
bool writeEachScalar(std::ostream& os, Object& params, Transform transform)
{
    bool sawOther = false;
    for (const ObjectPtr& value : params.array()) {
        if (isScalar(value))
            writeText(os, transform(value->scalar()));
        else
            sawOther = true;
    }
    return sawOther;
}

// Moves bytes of the 26-letter range starting at from into the range starting at to and leaves
// other bytes alone: with 'a' and 'A', 'c' is offset 2 and becomes 'C'. The first value is written
// even when further ones make the call return true.
bool changeCase(std::ostream& os, Object& params, char from, char to)
{
    const Object::ArrayType& values = params.array();
    if (values.empty() || !isScalar(values[0]))
        return true;
    std::string text = values[0]->scalar();
    for (char& c : text) {
        if (c >= from && c <= char(from + 25))
            c = char(c - from + to);
    }
    writeText(os, text);
    return values.size() > 1;
}

bool pad(std::ostream& os, Object& params, bool onTheLeft)
{
    const Object::ArrayType& values = params.array();
    if (values.size() != 2 || !isScalar(values[0]) || !isScalar(values[1]))
        return true;
    // A negative width reads as about 4,000 million: refused, as is any
    // width the output could not take.
    const uint32_t width = uint32_t(atoiSaturated(values[1]->scalar()));
    if (width > kMaxOutputBytes)
        return true;
    const std::string& text = values[0]->scalar();
    // The comparison keeps the unsigned subtraction from wrapping when the text is already wide
    // enough: "abc" gets two blanks at width 5 and is written uncut at width 2.
    const std::string padding(text.size() < width ? width - text.size() : 0, ' ');
    writeText(os, onTheLeft ? padding + text : text + padding);
    return false;
}

} // namespace

bool func_sum(std::ostream& os, Object& params)
{
    // Kept unsigned because signed overflow is undefined; an overflowing sum wraps round and is
    // converted back when written.
    uint64_t total = 0;
    bool sawOther = false;
    forEachScalar(params, sawOther, [&total](const std::string& text) { total += uint64_t(str2num(text)); });
    writeText(os, num2str(int64_t(total)));
    return sawOther;
}

bool func_avg(std::ostream& os, Object& params)
{
    uint64_t total = 0;
    int64_t count = 0;
    bool sawOther = false;
    forEachScalar(params, sawOther, [&total, &count](const std::string& text) {
        total += uint64_t(str2num(text));
        ++count;
    });
    // Dividing by 1 when no scalar was found gives 0 instead of a division by zero. The fraction
    // is dropped: 7 over two values gives 3.
    writeText(os, num2str(int64_t(total) / (count == 0 ? 1 : count)));
    return false;
}

bool func_concat(std::ostream& os, Object& params)
{
    return writeEachScalar(os, params, [](const std::string& text) -> const std::string& { return text; });
}

bool func_html(std::ostream& os, Object& params) { return writeEachScalar(os, params, zarvo::htmlEscape); }

bool func_url(std::ostream& os, Object& params)
{
    return writeEachScalar(os, params, [](const std::string& text) { return HttpUtils::urlencode(text); });
}

bool func_length(std::ostream& os, Object& params)
{
    const Object::ArrayType& values = params.array();
    if (values.size() != 1 || !isScalar(values[0])) {
        writeText(os, "0");
        return true;
    }
    // Counts bytes, so a character that takes two bytes in UTF-8 counts as 2.
    writeText(os, num2str(int64_t(values[0]->scalar().size())));
    return false;
}

bool func_substr(std::ostream& os, Object& params)
{
    const Object::ArrayType& values = params.array();
    if (values.size() < 2 || !isScalar(values[0]) || !isScalar(values[1]) ||
        (values.size() > 2 && !isScalar(values[2])))
        return true;
    const int32_t start = atoiSaturated(values[1]->scalar());
    // A missing or negative count means the rest of the text: "hello" with 1 and 3 gives "ell",
    // with 1 alone "ello".
    const int32_t count = values.size() > 2 ? atoiSaturated(values[2]->scalar()) : -1;
    // A start outside the text throws std::out_of_range, recorded by the caller.
    writeText(os, values[0]->scalar().substr(size_t(int64_t(start)),
                                             count < 0 ? std::string::npos : size_t(count)));
    return values.size() > 3;
}

bool func_uc(std::ostream& os, Object& params) { return changeCase(os, params, 'a', 'A'); }

bool func_lc(std::ostream& os, Object& params) { return changeCase(os, params, 'A', 'a'); }

bool func_lpad(std::ostream& os, Object& params) { return pad(os, params, true); }

bool func_rpad(std::ostream& os, Object& params) { return pad(os, params, false); }

bool func_repeat(std::ostream& os, Object& params)
{
    const Object::ArrayType& values = params.array();
    if (values.size() != 2 || !isScalar(values[0]) || !isScalar(values[1]))
        return true;
    const std::string& text = values[0]->scalar();
    const int32_t count = atoiSaturated(values[1]->scalar());
    // Nothing to repeat is a valid call with empty output, not an error.
    if (count <= 0 || text.empty())
        return false;
    // Refused whole, not cut off at the limit.
    if (uint64_t(count) * text.size() > outputRoom())
        return true;
    for (int32_t i = 0; i < count; ++i)
        writeText(os, text);
    return false;
}

const std::vector<BuiltinFunction>& builtinFunctions()
{
    // Built on the first call and shared by later ones. eval has the same function as concat, so
    // it writes its scalar values joined.
    static const std::vector<BuiltinFunction> functions = {
        {"sum", func_sum},   {"avg", func_avg},       {"length", func_length}, {"substr", func_substr},
        {"uc", func_uc},     {"lc", func_lc},         {"concat", func_concat}, {"eval", func_concat},
        {"lpad", func_lpad}, {"rpad", func_rpad},     {"repeat", func_repeat}, {"html", func_html},
        {"url", func_url}};
    return functions;
}

} // namespace TPT
