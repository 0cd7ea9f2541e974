// One template value: a text, an array or a hash of shared values, or a
// token. Copying an array or hash copies only its references, so the copy
// and its source share their element objects.
#pragma once

#include "tpt/token.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace TPT {

class Object;
typedef std::shared_ptr<Object> ObjectPtr;

class Object
{
public:
    enum obj_types { type_none = 0, type_scalar = 1, type_array = 2, type_hash = 3, type_token = 4 };
    typedef std::vector<ObjectPtr> ArrayType;
    typedef std::map<std::string, ObjectPtr> HashType;

    // A kind outside 0 to 4 throws tptexception "Invalid object type".
    explicit Object(int type = type_none);
    // Copies only references; past the copy limit of the running rendering
    // an array or hash copies as an empty one.
    Object(const Object& other);
    Object(const std::string& text);
    Object(const ArrayType& array);
    Object(const HashType& hash);
    Object(const Token& token);
    Object(const std::vector<std::string>& texts);
    Object(const std::map<std::string, std::string>& texts);
    // Releases deeply nested values without recursion.
    ~Object();

    Object& operator=(const Object& other);
    Object& operator=(const std::string& text);
    Object& operator=(const ArrayType& array);
    Object& operator=(const HashType& hash);
    Object& operator=(const Token& token);
    Object& operator=(const std::vector<std::string>& texts);
    Object& operator=(const std::map<std::string, std::string>& texts);
    Object& operator=(obj_types type);

    void settype(int type);
    obj_types type() const { return type_; }

    // Each turns the object into that kind first when it is of another one.
    std::string& scalar();
    ArrayType& array();
    HashType& hash();
    Object& operator[](unsigned index);
    Object& operator[](const std::string& key);
    // Throws tptexception "Object is not a token" for any other kind.
    Token& token();
    bool exists(const std::string& key) const;
    // True when `target` is among the values reachable through this one's
    // elements: storing this value into `target` would make a reference
    // cycle, which is never released. Also true past the copy limit of the
    // running rendering.
    bool holds(const Object* target) const;
    void deallocate();

private:
    void becomeIfOther(obj_types type);

    obj_types type_ = type_none;
    std::string scalar_;
    ArrayType array_;
    HashType hash_;
    Token token_;
};

inline bool isScalar(const ObjectPtr& value) { return value && value->type() == Object::type_scalar; }

} // namespace TPT
