// Name resolution of a symbol table, for reading (which fails on anything
// missing) and for writing (which creates what is missing). Both return true
// on failure.
#pragma once

#include "tpt/object.h"

#include <cstdint>
#include <string>

namespace TPT {

class Symbols;

class Symbols_Impl
{
public:
    explicit Symbols_Impl(Symbols& owner);

    Object& root() { return *root_; }
    const ObjectPtr& rootPtr() const { return root_; }
    void setRoot(const ObjectPtr& root) { root_ = root; }

    bool getobjectforget(const std::string& name, const ObjectPtr& base, ObjectPtr& result);
    bool getobjectforset(const std::string& name, const ObjectPtr& base, ObjectPtr& result);
    // The resolved object, or the table's empty scalar.
    Object& getobject(const std::string& name, const ObjectPtr& base);

    template <typename Value>
    bool setobject(const std::string& name, const Value& value)
    {
        ObjectPtr target;
        if (getobjectforset(name, root_, target))
            return true;
        *target = value;
        return false;
    }

    template <typename Value>
    bool pushobject(const std::string& name, const Value& value)
    {
        ObjectPtr target;
        if (getobjectforset(name, root_, target))
            return true;
        target->array().push_back(std::make_shared<Object>(value));
        return false;
    }

    void copy(const Symbols_Impl& other);

    // A decimal index, or an expression rendered with a copy of the table;
    // negative when out of range.
    int64_t getarrayindex(const std::string& text);

    static size_t findclosebracket(const std::string& text, size_t position);
    static bool istextnumber(const std::string& text);

private:
    // Strips "${...}" and renders names holding "$"; false when the name fails.
    bool expandName(const std::string& name, std::string& expanded, bool& fromRoot);

    Symbols& owner_;
    ObjectPtr root_;
    Object emptyScalar_;
};

} // namespace TPT
