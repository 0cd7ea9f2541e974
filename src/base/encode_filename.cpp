/*
 * Escapes text byte by byte into a portable file name, with a variant that leaves the directory
 * part of a path alone.
 */
#include "base/encode_filename.h"

#include <cstring>

namespace zarvo {

namespace {

// Only the part before the first dot counts, so "CON.txt" is reserved and encodeFilename turns it
// into "%43ON.txt".
bool isReservedDeviceName(const std::string& text)
{
    const std::string stem = text.substr(0, text.find('.'));
    for (const char* name : {"CON", "PRN", "AUX", "NUL"})
        if (stem == name)
            return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

// "%" is encoded as well, so that "a/b" ("a%2Fb") and a literal "a%2Fb" ("a%252Fb") keep different
// names.
bool mustEncode(unsigned char c) { return c < 0x20 || c >= 0x80 || std::strchr("%/\\:\"<>|?*", c); }

void appendEncoded(std::string& out, unsigned char c)
{
    static const char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

} // namespace

std::string encodeFilename(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const bool reserved = isReservedDeviceName(text);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool last = i + 1 == text.size();
        if (mustEncode(c) || (last && (c == ' ' || c == '.')) || (i == 0 && reserved))
            appendEncoded(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string encodeFilenamePart(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return encodeFilename(path);
    // The slash stays with the directory: "a/b:c" becomes "a/b%3Ac".
    return path.substr(0, slash + 1) + encodeFilename(path.substr(slash + 1));
}

} // namespace zarvo
