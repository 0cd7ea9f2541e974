/*
 * Gives host code a typed front to a table of named values. Reads resolve a name from the root
 * through getobjectforget and turn the object found into text, a list, a flag or a count; writes
 * go through setobject and pushobject, which create what the path lacks. Those helpers return true
 * on failure: get, set and push pass that sense on, while exists and the type tests negate it. The
 * table owns its implementation, which refers back to it whenever a name or an index has to be
 * rendered.
 */
#include "tpt/symbols.h"

#include "tpt/numbers.h"
#include "tpt/symbols_impl.h"

namespace TPT {

namespace {

// The version is written out in both strings, so a change has to be made in each of them.
const char* const kTemplateVersion = "1.31";
const char* const kTemplateFullName = "TPT template engine 1.31";

} // namespace

Symbols::Symbols(bool presets) : impl_(new Symbols_Impl(*this))
{
    // Presets are ordinary entries: a later set or copy with the same name replaces them.
    if (!presets)
        return;
    set("template_version", kTemplateVersion);
    set("template_library", "tpt");
    set("template_fullname", kTemplateFullName);
    set("template_author", "Zarvo");
    set("template_copyright", "Copyright Zarvo");
    set("template_license", "Proprietary");
    set("VERSION", kTemplateVersion);
    set("PML", kTemplateFullName);
}

// Starts from an empty root and merges into it. The merge is charged to the rendering running on
// this thread, so when the copy limit refuses it the new table stays empty.
Symbols::Symbols(const Symbols& other) : impl_(new Symbols_Impl(*this)) { copy(other); }

Symbols& Symbols::operator=(const Symbols& other)
{
    // The implementation object stays, because it holds a reference to its own table; only its
    // root is replaced. Names that existed just in this table disappear, whereas copy would keep
    // them.
    if (this != &other)
        impl_->setRoot(std::make_shared<Object>(*other.impl_->rootPtr()));
    return *this;
}

// Defined here because deleting through the unique_ptr needs the complete Symbols_Impl, which the
// header only declares.
Symbols::~Symbols() = default;

void Symbols::copy(const Symbols& other) { impl_->copy(*other.impl_); }

bool Symbols::get(const std::string& name, std::string& value) const
{
    value.clear();
    ObjectPtr found;
    if (impl_->getobjectforget(name, impl_->rootPtr(), found))
        return true;
    switch (found->type()) {
    case Object::type_scalar:
        value = found->scalar();
        return false;
    case Object::type_array:
        value = "[ARRAY]";
        return false;
    case Object::type_hash:
        value = "[HASH]";
        return false;
    // This kind counts as found here, while the list form below reports failure for it.
    case Object::type_none:
        value = "[ERROR]";
        return false;
    default:
        return true;
    }
}

bool Symbols::get(const std::string& name, std::vector<std::string>& values) const
{
    values.clear();
    ObjectPtr found;
    if (impl_->getobjectforget(name, impl_->rootPtr(), found))
        return true;
    switch (found->type()) {
    case Object::type_scalar:
        values.push_back(found->scalar());
        return false;
    case Object::type_array:
        // Null slots and nested arrays or hashes are skipped, so positions can shift: after
        // set("rows[4]", "x") on a new table, this yields one value although size reports 5.
        for (const ObjectPtr& element : found->array()) {
            if (element && element->type() == Object::type_scalar)
                values.push_back(element->scalar());
        }
        return false;
    case Object::type_hash:
        values.push_back("[HASH]");
        return false;
    default:
        return true;
    }
}

bool Symbols::set(const std::string& name, const std::string& value) { return impl_->setobject(name, value); }

bool Symbols::set(const std::string& name, int value) { return impl_->setobject(name, num2str(value)); }

bool Symbols::set(const std::string& name, const std::vector<std::string>& values)
{
    return impl_->setobject(name, values);
}

bool Symbols::set(const std::string& name, const std::map<std::string, std::string>& values)
{
    return impl_->setobject(name, values);
}

bool Symbols::set(const std::string& name, const Object& value) { return impl_->setobject(name, value); }

bool Symbols::push(const std::string& name, const std::string& value) { return impl_->pushobject(name, value); }

// The whole list becomes one new element: pushing two strings makes the array longer by one, not
// by two.
bool Symbols::push(const std::string& name, const std::vector<std::string>& values)
{
    return impl_->pushobject(name, values);
}

bool Symbols::push(const std::string& name, const std::map<std::string, std::string>& values)
{
    return impl_->pushobject(name, values);
}

bool Symbols::push(const std::string& name, const Object& value) { return impl_->pushobject(name, value); }

bool Symbols::exists(const std::string& name) const
{
    ObjectPtr found;
    return !impl_->getobjectforget(name, impl_->rootPtr(), found);
}

// A name that does not resolve counts as empty, so only exists tells a missing name from an empty
// value.
bool Symbols::empty(const std::string& name) const
{
    ObjectPtr found;
    if (impl_->getobjectforget(name, impl_->rootPtr(), found))
        return true;
    switch (found->type()) {
    case Object::type_scalar:
        return found->scalar().empty();
    case Object::type_array:
        return found->array().empty();
    case Object::type_hash:
        return found->hash().empty();
    default:
        return true;
    }
}

namespace {

bool resolvesTo(const Symbols& symbols, const std::string& name, Object::obj_types type)
{
    ObjectPtr found;
    return !symbols.impl().getobjectforget(name, symbols.impl().rootPtr(), found) && found->type() == type;
}

} // namespace

bool Symbols::isscalar(const std::string& name) const { return resolvesTo(*this, name, Object::type_scalar); }

bool Symbols::isarray(const std::string& name) const { return resolvesTo(*this, name, Object::type_array); }

bool Symbols::ishash(const std::string& name) const { return resolvesTo(*this, name, Object::type_hash); }

// 0 also stands for a missing name, a scalar and a hash.
size_t Symbols::size(const std::string& name) const
{
    ObjectPtr found;
    if (impl_->getobjectforget(name, impl_->rootPtr(), found) || found->type() != Object::type_array)
        return 0;
    return found->array().size();
}

void Symbols::unset(const std::string& name) { impl_->setobject(name, std::string()); }

} // namespace TPT
