// The portal's line-based reply: the body split at line feeds, empty pieces
// dropped. Line 0 is the status, line 1 the portal's message; enrolment
// replies carry more lines after them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo {

class PortalReply
{
public:
    explicit PortalReply(const std::string& body);

    const std::vector<std::string>& lines() const { return lines_; }
    // Line n, or empty when the reply has fewer lines.
    std::string line(size_t n) const;
    // Line 0 as a signed 32-bit decimal (parseInt32): a carriage return
    // after the digits makes it malformed.
    bool status(int32_t& status) const;

private:
    std::vector<std::string> lines_;
};

} // namespace zarvo
