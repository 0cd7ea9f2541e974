// The user-facing title and HTML explanation of an event code, shown on the
// web UI's and the RPC layer's error documents.
#pragma once

#include <string>

namespace zarvo {

// Overwrites title and body; always true. `email` and `detail` are untrusted
// and are escaped or percent-encoded where they are inserted; `support` is
// inserted as given, since callers pass a ready HTML link or address there.
bool detailedMessage(int code, std::string& title, std::string& body, const std::string& email,
                     const std::string& support, const std::string& detail);

} // namespace zarvo
