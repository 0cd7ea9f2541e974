/*
 * Implements a value that holds one kind of content at a time. Assigning plain content or using an
 * accessor goes through becomeIfOther(), which keeps the content when the kind already fits and
 * otherwise empties the object through settype(). Elements are shared pointers, so copies are
 * shallow and a change to an element shows in each holder. Copy construction and holds() charge
 * the running budget, and the directives ask holds() before storing a value, to keep reference
 * cycles out.
 */
#include "tpt/object.h"

#include "tpt/render_budget.h"
#include "tpt/tptexception.h"

#include <unordered_set>

namespace TPT {

Object::Object(int type) { settype(type); }

Object::Object(const Object& other) : type_(other.type_), scalar_(other.scalar_), token_(other.token_)
{
    // When the charge is refused the kind is kept and the containers stay empty: a copied array is
    // then an array without elements. A text or a token charges 0.
    if (!RenderBudget::chargeCopy(other.array_.size() + other.hash_.size()))
        return;
    array_ = other.array_;
    hash_ = other.hash_;
}

Object::Object(const std::string& text) : type_(type_scalar), scalar_(text) {}

Object::Object(const ArrayType& array) : type_(type_array), array_(array) {}

Object::Object(const HashType& hash) : type_(type_hash), hash_(hash) {}

Object::Object(const Token& token) : type_(type_token), token_(token) {}

Object::Object(const std::vector<std::string>& texts) : type_(type_array) { *this = texts; }

Object::Object(const std::map<std::string, std::string>& texts) : type_(type_hash) { *this = texts; }

Object::~Object() { deallocate(); }

// An array that holds itself a million levels deep is a few template lines
// away; releasing it recursively would overflow the stack.
void Object::deallocate()
{
    std::vector<ObjectPtr> pending;
    pending.swap(array_);
    for (auto& entry : hash_)
        pending.push_back(std::move(entry.second));
    hash_.clear();
    while (!pending.empty()) {
        ObjectPtr last = std::move(pending.back());
        pending.pop_back();
        // Only a sole owner gives up its children. They are moved out first, so `last` is
        // destroyed with empty containers and its destructor has nothing to descend into. A value
        // shared elsewhere merely loses this reference.
        if (last && last.use_count() == 1) {
            for (ObjectPtr& element : last->array_)
                pending.push_back(std::move(element));
            last->array_.clear();
            for (auto& entry : last->hash_)
                pending.push_back(std::move(entry.second));
            last->hash_.clear();
        }
    }
    scalar_.clear();
    token_ = Token();
    type_ = type_none;
}

void Object::settype(int type)
{
    // Checked before anything is released, so a bad kind leaves the object as it was.
    if (type < type_none || type > type_token)
        throw tptexception("Invalid object type");
    deallocate();
    type_ = obj_types(type);
}

Object& Object::operator=(obj_types type)
{
    settype(type);
    return *this;
}

void Object::becomeIfOther(obj_types type)
{
    if (type_ != type)
        settype(type);
}

Object& Object::operator=(const Object& other)
{
    if (this == &other)
        return *this;
    // `other` may be owned by an element of this object and die in deallocate(), so its content is
    // secured first.
    Object copy(other);
    deallocate();
    type_ = copy.type_;
    scalar_.swap(copy.scalar_);
    array_.swap(copy.array_);
    hash_.swap(copy.hash_);
    token_ = copy.token_;
    return *this;
}

Object& Object::operator=(const std::string& text)
{
    becomeIfOther(type_scalar);
    scalar_ = text;
    return *this;
}

Object& Object::operator=(const ArrayType& array)
{
    // Copied first, since `array` may belong to an element that becomeIfOther() releases.
    ArrayType copy(array);
    becomeIfOther(type_array);
    array_.swap(copy);
    return *this;
}

Object& Object::operator=(const HashType& hash)
{
    HashType copy(hash);
    becomeIfOther(type_hash);
    hash_.swap(copy);
    return *this;
}

Object& Object::operator=(const Token& token)
{
    becomeIfOther(type_token);
    token_ = token;
    return *this;
}

Object& Object::operator=(const std::vector<std::string>& texts)
{
    becomeIfOther(type_array);
    // Each slot gets a new object instead of a changed one, so other holders of the old elements
    // keep their texts.
    array_.resize(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        array_[i] = std::make_shared<Object>(texts[i]);
    return *this;
}

Object& Object::operator=(const std::map<std::string, std::string>& texts)
{
    becomeIfOther(type_hash);
    hash_.clear();
    for (const auto& entry : texts)
        hash_[entry.first] = std::make_shared<Object>(entry.second);
    return *this;
}

std::string& Object::scalar()
{
    becomeIfOther(type_scalar);
    return scalar_;
}

Object::ArrayType& Object::array()
{
    becomeIfOther(type_array);
    return array_;
}

Object::HashType& Object::hash()
{
    becomeIfOther(type_hash);
    return hash_;
}

Object& Object::operator[](unsigned index)
{
    ArrayType& elements = array();
    // An index past the end fills the gap with empty objects: index 2 on an empty array creates
    // three.
    while (elements.size() <= index)
        elements.push_back(std::make_shared<Object>());
    ObjectPtr& slot = elements[index];
    if (!slot)
        slot = std::make_shared<Object>();
    return *slot;
}

Object& Object::operator[](const std::string& key)
{
    ObjectPtr& slot = hash()[key];
    if (!slot)
        slot = std::make_shared<Object>();
    return *slot;
}

Token& Object::token()
{
    if (type_ != type_token)
        throw tptexception("Object is not a token");
    return token_;
}

// The walk counts against the copy limit: a value nested a million levels
// deep must not be walked on every loop pass. Past the limit the answer is
// yes, which refuses the store.
bool Object::holds(const Object* target) const
{
    // Depth-first search with its own stack. `seen` keeps a value with several holders from being
    // expanded twice, and the starting object itself is compared with `target` only if some
    // element leads back to it.
    std::vector<const Object*> pending;
    std::unordered_set<const Object*> seen;
    const Object* object = this;
    for (;;) {
        // Every reference looked at counts, also those to values seen before.
        if (!RenderBudget::chargeCopy(object->array_.size() + object->hash_.size()))
            return true;
        for (const ObjectPtr& element : object->array_) {
            if (element && seen.insert(element.get()).second)
                pending.push_back(element.get());
        }
        for (const auto& entry : object->hash_) {
            if (seen.insert(entry.second.get()).second)
                pending.push_back(entry.second.get());
        }
        if (pending.empty())
            return false;
        object = pending.back();
        pending.pop_back();
        if (object == target)
            return true;
    }
}

bool Object::exists(const std::string& key) const { return type_ == type_hash && hash_.count(key) > 0; }

} // namespace TPT
