/*
 * Walks a name such as "rows[2].title" character by character from a base object, collecting a key
 * until a dot, a bracket or the end decides how to use it. Both walks first pass the name through
 * expandName and hand bracketed text to getarrayindex; either may run a template, so resolving a
 * name can start a nested rendering. The reading walk creates nothing itself, while the writing
 * walk fills in objects along its way. Copying merges two roots by sharing object pointers and is
 * charged to the thread's RenderBudget.
 */
#include "tpt/symbols_impl.h"

#include "tpt/numbers.h"
#include "tpt/parser.h"
#include "tpt/render_budget.h"
#include "tpt/symbols.h"
#include "tpt/tptexception.h"

namespace TPT {

namespace {

// Indexes above this fail on writes: one template line must not be able to
// allocate gigabytes of array slots.
const int64_t kMaxWriteIndex = 65535;

bool isHash(const ObjectPtr& object) { return object && object->type() == Object::type_hash; }
bool isArray(const ObjectPtr& object) { return object && object->type() == Object::type_array; }

// An empty key finds nothing, which is what makes a read of "a..b" or of a name with a trailing
// dot fail.
ObjectPtr findKey(const ObjectPtr& hash, const std::string& key)
{
    if (!isHash(hash) || key.empty())
        return ObjectPtr();
    auto found = hash->hash().find(key);
    return found == hash->hash().end() ? ObjectPtr() : found->second;
}

} // namespace

Symbols_Impl::Symbols_Impl(Symbols& owner)
    : owner_(owner), root_(std::make_shared<Object>(Object::type_hash)), emptyScalar_(Object::type_scalar)
{
}

// Counts nesting so that an index may itself hold brackets: for "rows[a[1]]" from position 4 the
// count goes 1, 2, 1, 0 and the result is 9. A closing bracket always follows an opening one, so 0
// is free to mean that none matches.
size_t Symbols_Impl::findclosebracket(const std::string& text, size_t position)
{
    unsigned open = 0;
    for (size_t at = position; at < text.size(); ++at) {
        if (text[at] == '[')
            ++open;
        else if (text[at] == ']' && open > 0 && --open == 0)
            return at;
    }
    return 0;
}

bool Symbols_Impl::istextnumber(const std::string& text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

int64_t Symbols_Impl::getarrayindex(const std::string& text)
{
    // Plain digits skip the template run that an index such as "i + 1" costs.
    if (istextnumber(text))
        return atoiSaturated(text);
    return atoiSaturated(eval("@eval(" + text + ")", &owner_));
}

bool Symbols_Impl::expandName(const std::string& name, std::string& expanded, bool& fromRoot)
{
    expanded = name;
    fromRoot = false;
    // "${user.name}" has 12 characters, and the 9 from position 2 on are the name. The loop also
    // unwraps "${${x}}".
    while (expanded.size() >= 3 && expanded.compare(0, 2, "${") == 0 && expanded.back() == '}') {
        expanded = expanded.substr(2, expanded.size() - 3);
        fromRoot = true;
    }
    if (expanded.find('$') == std::string::npos)
        return true;
    // Renders names with an inner reference: "rows[${i}]" becomes "rows[2]" when i holds 2.
    Parser parser(expanded.data(), unsigned(expanded.size()), owner_);
    std::string rendered = parser.run();
    // An expansion that holds "$" again would be expanded without end.
    if (parser.geterrorcount() != 0 || rendered.find('$') != std::string::npos)
        return false;
    expanded.swap(rendered);
    fromRoot = true;
    return true;
}

bool Symbols_Impl::getobjectforget(const std::string& name, const ObjectPtr& start, ObjectPtr& result)
{
    std::string path;
    bool fromRoot;
    if (!expandName(name, path, fromRoot))
        return true;
    // A name that carried "$" is absolute; any other is looked up in the object the caller started
    // from.
    ObjectPtr base = fromRoot ? root_ : start;
    // A lone dot is a key of its own and must be caught before the loop, which would take it for a
    // separator.
    if (path == ".") {
        result = findKey(base, path);
        return !result;
    }
    std::string key;
    size_t at = 0;
    for (;;) {
        if (at == path.size()) {
            result = findKey(base, key);
            return !result;
        }
        const char c = path[at];
        if (c == '.') {
            ObjectPtr next = findKey(base, key);
            if (!isHash(next))
                return true;
            base = next;
            key.clear();
            ++at;
            continue;
        }
        if (c != '[') {
            key += c;
            ++at;
            continue;
        }
        const size_t close = findclosebracket(path, at);
        if (close == 0)
            return true;
        // The key is empty when a bracket follows another, as in "grid[1][2]"; the base is then
        // the array itself.
        const ObjectPtr array = key.empty() ? base : findKey(base, key);
        if (!isArray(array))
            return true;
        const int64_t index = getarrayindex(path.substr(at + 1, close - at - 1));
        if (index < 0 || uint64_t(index) >= array->array().size())
            return true;
        const ObjectPtr element = array->array()[size_t(index)];
        // A write past the end leaves null slots before it, so an index within range may still
        // hold nothing.
        if (!element)
            return true;
        at = close + 1;
        key.clear();
        if (at == path.size()) {
            result = element;
            return false;
        }
        // Only a dot, another bracket or the end may follow an index: "rows[1]x" fails.
        if (path[at] == '.')
            ++at;
        else if (path[at] != '[')
            return true;
        base = element;
    }
}

bool Symbols_Impl::getobjectforset(const std::string& name, const ObjectPtr& start, ObjectPtr& result)
{
    std::string path;
    bool fromRoot;
    if (!expandName(name, path, fromRoot))
        return true;
    ObjectPtr base = fromRoot ? root_ : start;
    std::string key;
    size_t at = 0;
    // Placing the position at the end sends the lone dot straight to the final step, with "." as
    // its key.
    if (path == ".") {
        key = path;
        at = path.size();
    }
    for (;;) {
        if (at == path.size()) {
            // A last key can only be stored in a hash: writing "title.x" fails while title holds a
            // scalar.
            if (key.empty() || !isHash(base))
                return true;
            // An object already there is kept and the caller assigns to it in place, so a table
            // that shares it through copy sees the new value too.
            ObjectPtr& slot = base->hash()[key];
            if (!slot)
                slot = std::make_shared<Object>(Object::type_scalar);
            result = slot;
            return false;
        }
        const char c = path[at];
        if (c == '.') {
            if (key.empty())
                return true;
            ObjectPtr& slot = base->hash()[key];
            if (!slot)
                slot = std::make_shared<Object>(Object::type_hash);
            base = slot;
            key.clear();
            ++at;
            continue;
        }
        if (c != '[') {
            key += c;
            ++at;
            continue;
        }
        const size_t close = findclosebracket(path, at);
        if (close == 0)
            return true;
        const int64_t index = getarrayindex(path.substr(at + 1, close - at - 1));
        if (index < 0 || index > kMaxWriteIndex)
            return true;
        ObjectPtr array = base;
        if (!key.empty()) {
            ObjectPtr& slot = base->hash()[key];
            // A value of another kind under this key gives way to a new array.
            if (!isArray(slot))
                slot = std::make_shared<Object>(Object::type_array);
            array = slot;
        } else if (!isArray(array)) {
            return true;
        }
        Object::ArrayType& elements = array->array();
        // An index of 4 on an empty array makes five slots, the first four of them null.
        if (size_t(index) >= elements.size())
            elements.resize(size_t(index) + 1);
        ObjectPtr& element = elements[size_t(index)];
        at = close + 1;
        key.clear();
        if (at == path.size()) {
            element = std::make_shared<Object>(Object::type_scalar);
            result = element;
            return false;
        }
        // What follows the bracket decides the kind of the new element: an array for a further
        // index, a hash for a key.
        if (path[at] == '[') {
            element = std::make_shared<Object>(Object::type_array);
        } else if (path[at] == '.') {
            element = std::make_shared<Object>(Object::type_hash);
            ++at;
        } else {
            return true;
        }
        base = element;
    }
}

// The reference owns nothing: it is valid only as long as the table still holds the object.
Object& Symbols_Impl::getobject(const std::string& name, const ObjectPtr& base)
{
    ObjectPtr found;
    if (getobjectforget(name, base, found))
        return emptyScalar_;
    return *found;
}

void Symbols_Impl::copy(const Symbols_Impl& other)
{
    if (!isHash(root_) || !isHash(other.root_))
        throw tptexception("Tried to copy non-hash symbols table");
    // Every parser copies the caller's whole table over its few presets: then
    // copying the larger map whole and adding the smaller one's missing keys
    // spares most of the lookups.
    Object::HashType& mine = root_->hash();
    const Object::HashType& theirs = other.root_->hash();
    // A refused copy leaves this table as it was and raises no error here.
    if (!RenderBudget::chargeCopy(theirs.size()))
        return;
    if (theirs.size() > mine.size()) {
        // On a shared name the other table's value wins either way: emplace leaves keys already in
        // merged alone, and the loop below overwrites. With 8 names here and 500 there, this path
        // does 8 single insertions instead of 500.
        Object::HashType merged(theirs);
        for (const auto& entry : mine)
            merged.emplace(entry.first, entry.second);
        mine.swap(merged);
        return;
    }
    for (const auto& entry : theirs)
        mine[entry.first] = entry.second;
}

} // namespace TPT
