// The interface of objects that write themselves to an output stream.
#pragma once

#include <ostream>

namespace zarvo {

class Printable
{
public:
    virtual ~Printable() = default;
    virtual void print(std::ostream& os) const = 0;
};

} // namespace zarvo
