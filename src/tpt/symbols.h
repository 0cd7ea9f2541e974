// A template symbol table: a root hash of named values that templates address
// as "title", "user.name", "rows[3]" or "rows[i + 1].cells[0]". Operations
// that return a bool return false on success.
#pragma once

#include "tpt/object.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace TPT {

class Symbols_Impl;

class Symbols
{
public:
    // With `presets`, the eight engine names such as "template_version".
    explicit Symbols(bool presets = false);
    Symbols(const Symbols& other);
    Symbols& operator=(const Symbols& other);
    ~Symbols();

    // Shares the other root's values; throws tptexception for a non-hash root.
    void copy(const Symbols& other);

    bool get(const std::string& name, std::string& value) const;
    bool get(const std::string& name, std::vector<std::string>& values) const;

    bool set(const std::string& name, const std::string& value);
    bool set(const std::string& name, int value);
    bool set(const std::string& name, const std::vector<std::string>& values);
    bool set(const std::string& name, const std::map<std::string, std::string>& values);
    bool set(const std::string& name, const Object& value);

    bool push(const std::string& name, const std::string& value);
    bool push(const std::string& name, const std::vector<std::string>& values);
    bool push(const std::string& name, const std::map<std::string, std::string>& values);
    bool push(const std::string& name, const Object& value);

    // These answer the question asked: true means yes.
    bool exists(const std::string& name) const;
    bool empty(const std::string& name) const;
    bool isscalar(const std::string& name) const;
    bool isarray(const std::string& name) const;
    bool ishash(const std::string& name) const;
    size_t size(const std::string& name) const;

    // Stores the empty text: the name stays defined.
    void unset(const std::string& name);

    Symbols_Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Symbols_Impl> impl_;
};

} // namespace TPT
