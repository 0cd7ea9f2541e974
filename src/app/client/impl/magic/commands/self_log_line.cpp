/*
 * Builds a log line from a web page's text, byte by byte, escaping control bytes.
 */
#include "app/client/impl/magic/commands/self_log_line.h"

namespace zarvo {

std::string selfLogLine(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string line = "SELF_LOG: ";
    for (const char c : text) {
        // A plain char may be signed, and then UTF-8 bytes from 0x80 up would compare as below
        // 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20) {
            line.push_back(c);
            continue;
        }
        line += "\\x";
        // A line feed, 0x0A, gives the digits 0 and A.
        line.push_back(digits[byte >> 4]);
        line.push_back(digits[byte & 0x0f]);
    }
    return line;
}

} // namespace zarvo
