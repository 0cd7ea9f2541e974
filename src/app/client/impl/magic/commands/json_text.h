// Text for hand-built JSON documents.
#pragma once

#include <string>

namespace zarvo {

// The value with '"', '\' and the bytes below 0x20 as JSON escapes; every
// other byte as it is. A raw quote would end the string early and let the
// value add script to the page that loads the document.
std::string jsonEscape(const std::string& value);

} // namespace zarvo
