// Strict reading of decimal numbers from texts that peers and users send.
#pragma once

#include <cstdint>
#include <string>

namespace zarvo {

// True, with value, when text is an optional '+' or '-' and decimal digits,
// nothing else (no blank, no line end), within a signed 32-bit integer.
bool parseInt32(const std::string& text, int32_t& value);

} // namespace zarvo
