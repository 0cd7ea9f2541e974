// Turns any text into a file name that stays inside its directory and is
// valid on every platform the data directory may be copied to.
#pragma once

#include <string>

namespace zarvo {

// Control and non-ASCII bytes, "%", the characters / \ : " < > | ? *, a
// trailing space or dot, and the first character of a reserved device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9) become "%" and two hex digits.
std::string encodeFilename(const std::string& text);
// Encodes only the part after the last "/".
std::string encodeFilenamePart(const std::string& path);

} // namespace zarvo
