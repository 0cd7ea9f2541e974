/*
 * Searches, edits, splits and escapes strings, and decides which device ids belong to a group or
 * to a domain reached without encryption. The functions keep no state: results depend on the
 * arguments and, for the encryption test, on a constant domain table. Both device-id tests rest on
 * one suffix comparison, which also deals with their null and empty input.
 */
#include "util/util.h"

#include <boost/filesystem/path.hpp>

#include <cstring>

namespace zarvo {

bool replace(std::string& text, const std::string& from, const std::string& to)
{
    // An empty pattern matches everywhere without advancing.
    if (from.empty())
        return false;
    bool replaced = false;
    // The search resumes behind the inserted text, so a replacement that contains the pattern
    // cannot loop: "a" to "aa" turns "aba" into "aabaa" and ends.
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
        replaced = true;
    }
    return replaced;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size test comes first because the unsigned subtraction would wrap for a longer suffix;
    // being strict, it also rejects a text equal to the suffix.
    return suffix.size() < text.size()
        && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string strip(const std::string& text, const std::string& characters)
{
    size_t first = text.find_first_not_of(characters);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

void tokenize(const std::string& text, const std::string& separators,
              std::vector<std::string>& tokens)
{
    const char* separatorSet = separators.c_str();
    size_t tokenStart = 0;
    // The loop runs one step past the last character so that the end closes the final piece:
    // "a,,b" gives "a" at 1, nothing at 2 and "b" at 4.
    for (size_t pos = 0; pos <= text.size(); ++pos) {
        bool atEnd = pos == text.size();
        // strchr also finds the terminating NUL, so a NUL in the text is tested first and stays
        // part of its piece.
        if (!atEnd && (text[pos] == '\0' || std::strchr(separatorSet, text[pos]) == nullptr))
            continue;
        if (pos > tokenStart)
            tokens.push_back(text.substr(tokenStart, pos - tokenStart));
        tokenStart = pos + 1;
    }
}

std::string extractExtension(const std::string& path)
{
    std::string extension = boost::filesystem::path(path).extension().string();
    // A name ending in a dot has the extension ".", which counts as none.
    if (extension.size() <= 1)
        return std::string();
    return extension.substr(1);
}

bool hasParentComponent(const std::string& path)
{
    size_t start = 0;
    while (true) {
        const size_t end = path.find_first_of("/\\", start);
        const size_t length = (end == std::string::npos ? path.size() : end) - start;
        // Only a whole component counts: "a/..b" passes, "a\..\b" does not.
        if (length == 2 && path.compare(start, 2, "..") == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

std::string htmlEscape(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // One pass over the input keeps the "&" of an inserted reference from being escaped again.
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

namespace {

// Domains whose devices are reached without encryption. Deployment data:
// these placeholders name no real domain.
const char* const unencryptedDomains[] = {
    ".plain-a.invalid", ".plain-b.invalid", ".plain-c.invalid", ".plain-d.invalid",
    ".plain-e.invalid", ".plain-f.invalid", ".plain-g.invalid", ".plain-h.invalid",
    ".plain-i.invalid", ".plain-j.invalid", ".plain-k.invalid", ".plain-l.invalid",
    ".plain-m.invalid", ".plain-n.invalid", ".plain-o.invalid", ".plain-p.invalid",
    ".plain-q.invalid", ".plain-r.invalid", ".plain-s.invalid", ".plain-t.invalid",
    ".plain-u.invalid", ".plain-v.invalid", ".plain-w.invalid", ".plain-x.invalid",
    ".plain-y.invalid", ".plain-z.invalid",
};

} // namespace

bool GroupName::isGroup(const char* name) { return name != nullptr && name[0] == '*'; }

bool GroupName::hasSuffix(const char* name, const char* suffix)
{
    if (name == nullptr || suffix == nullptr)
        return false;
    size_t nameLength = std::strlen(name);
    size_t suffixLength = std::strlen(suffix);
    return suffixLength != 0 && suffixLength < nameLength
        && std::memcmp(name + nameLength - suffixLength, suffix, suffixLength) == 0;
}

bool GroupName::match(const char* name, const char* group)
{
    // isGroup must come first: it proves that group + 1 stays within the string. A bare "*" leaves
    // an empty suffix, which hasSuffix rejects.
    return isGroup(group) && hasSuffix(name, group + 1);
}

bool GroupName::isUnencryptedDevice(const char* deviceId)
{
    for (const char* domain : unencryptedDomains) {
        if (hasSuffix(deviceId, domain))
            return true;
    }
    return false;
}

} // namespace zarvo
