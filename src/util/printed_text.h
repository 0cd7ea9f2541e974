// The text a value writes to an output stream, for the places that need it
// as a string: log fields, JSON members, form parameters.
#pragma once

#include <sstream>
#include <string>

namespace zarvo {

template <typename T>
std::string printedText(const T& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

} // namespace zarvo
