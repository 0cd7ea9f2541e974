// The one exception type of the template engine: a programming error of the
// host code (a buffer index past the source, a token asked of a non-token,
// a bad object kind, a non-hash table root), never a template error.
#pragma once

#include <stdexcept>
#include <string>

namespace TPT {

class tptexception : public std::runtime_error
{
public:
    explicit tptexception(const std::string& message) : std::runtime_error(message) {}
};

} // namespace TPT
