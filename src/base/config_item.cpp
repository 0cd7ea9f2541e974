/*
 * Turns the text of configuration values into typed values and back. Each item class supplies
 * fromString and toString, and the base template calls them to apply a file value, to compare it
 * and to report the previous one. The numeric parsers share the helpers at the top, which accept a
 * text only as a whole. A parser may write its output even when it fails, so callers use the
 * output only after true, as the base template does with its temporary.
 */
#include "base/config_item.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <locale>
#include <sstream>

#include "base/configuration.h"
#include "base/log.h"
#include "base/logstack.h"

ZARVO_LOG_MODULE(CONFIG);

namespace zarvo {

namespace {

// The whole text must be one number of type N: leading white space and a
// sign are allowed, anything after the digits is not.
template <class N>
bool readWholeNumber(const std::string& text, N& value)
{
    std::istringstream in(text);
    // The classic locale keeps the global locale's digit grouping out of the parsing.
    in.imbue(std::locale::classic());
    in >> value;
    // Reading digits up to the end sets eof; in "42x" the x stays unread, so eof is not set. A
    // number too large for N sets fail, such as 2147483648 for int32_t.
    return !in.fail() && in.eof();
}

// Stream extraction wraps "-5" into a huge unsigned value; a negative
// number is out of range for every unsigned item.
bool startsWithMinus(const std::string& text)
{
    // These are the characters the stream itself skips, so " -5" is caught as well. "-0" is
    // refused too.
    const auto first = text.find_first_not_of(" \t\n\v\f\r");
    return first != std::string::npos && text[first] == '-';
}

template <class U>
bool readWholeUnsigned(const std::string& text, U& value)
{
    return !startsWithMinus(text) && readWholeNumber(text, value);
}

// Reads into a wider type first, because a stream would read uint8_t as a single character and not
// as a number. For uint8_t, "255" passes and "256" is refused, with value left unchanged.
template <class U, class Wide>
bool readBoundedUnsigned(const std::string& text, U& value)
{
    Wide wide = 0;
    if (!readWholeUnsigned(text, wide) || wide > std::numeric_limits<U>::max())
        return false;
    value = static_cast<U>(wide);
    return true;
}

bool isListSeparator(char c)
{
    // isspace and ispunct need a value in the range of unsigned char; a plain char may be
    // negative.
    const auto byte = static_cast<unsigned char>(c);
    return std::isspace(byte) || std::ispunct(byte);
}

// from_chars stops at the first character that does not fit, so ptr must have reached the end:
// "55a" fails. A number beyond int32_t fails through ec.
bool readListToken(const std::string& token, int32_t& value)
{
    const char* end = token.data() + token.size();
    const auto result = std::from_chars(token.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

// Collects into a local list and replaces the caller's only at the end, so a bad token leaves it
// as it was. "5566, 5567" gives two numbers; a text that is empty or holds only separators gives
// an empty list and true. '-' is punctuation as well, so "5566-5567" also gives two numbers.
bool parseIntList(const std::string& text, std::vector<int32_t>& list)
{
    std::vector<int32_t> parsed;
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        if (isListSeparator(text[pos])) {
            ++pos;
            continue;
        }
        auto end = pos;
        while (end < text.size() && !isListSeparator(text[end]))
            ++end;
        int32_t number = 0;
        if (!readListToken(text.substr(pos, end - pos), number))
            return false;
        parsed.push_back(number);
        pos = end;
    }
    list = std::move(parsed);
    return true;
}

} // namespace

void ConfigItem::enforceReadable() const
{
    // An item that the file may not set has its final value from the start, so it needs no located
    // file.
    if (!modifiable_ || Configuration::valid())
        return;
    ZLOG_FATAL << "The configuration file has not yet been read";
    logStackAndExit(__FILE__, __LINE__);
}

bool ConfigString::fromString(const std::string& text, std::string& value) const
{
    value = text;
    return true;
}

// Passes the same flag to every part, so a default URL is built from defaults only.
// Configuration::instance must exist. A path "a/b" gets a slash in front, "/a/b" is taken as it
// is, and an empty path adds nothing after the host.
std::string ConfigUrlStr::getValue(bool defaultValue) const
{
    const Configuration& store = *Configuration::instance;
    std::string url = store.portalUrlScheme(defaultValue);
    url += useDownloadHost_ ? store.urlDownloadHost(defaultValue) : store.urlPortalHost(defaultValue);
    // The qualified call reads the stored path; an unqualified one would call this method again.
    const std::string path = ConfigValue::getValue(defaultValue);
    if (!path.empty() && path[0] != '/')
        url += '/';
    return url + path;
}

bool ConfigUrlStr::fromString(const std::string& text, std::string& value) const
{
    value = text;
    return true;
}

// Uses stored and not getValue, so printing works before the file has been located.
std::string ConfigInt::toString(bool defaultValue) const { return std::to_string(stored(defaultValue)); }

bool ConfigInt::fromString(const std::string& text, int32_t& value) const
{
    return readWholeNumber(text, value);
}

std::string ConfigSize::toString(bool defaultValue) const { return std::to_string(stored(defaultValue)); }

bool ConfigSize::fromString(const std::string& text, uint64_t& value) const
{
    return readWholeUnsigned(text, value);
}

std::string ConfigBool::toString(bool defaultValue) const { return stored(defaultValue) ? "1" : "0"; }

// Tries the words first, in either case, then any unsigned number: "2" is true, "00" is false, and
// "-1" or "maybe" is refused.
bool ConfigBool::fromString(const std::string& text, bool& value) const
{
    const std::string word = to_lowercase(text);
    if (word == "true" || word == "on" || word == "1" || word == "yes") {
        value = true;
        return true;
    }
    if (word == "false" || word == "off" || word == "0" || word == "no") {
        value = false;
        return true;
    }
    uint32_t number = 0;
    if (!readWholeUnsigned(text, number))
        return false;
    value = number != 0;
    return true;
}

std::string ConfigWord::toString(bool defaultValue) const { return std::to_string(stored(defaultValue)); }

bool ConfigWord::fromString(const std::string& text, uint16_t& value) const
{
    return readBoundedUnsigned<uint16_t, uint64_t>(text, value);
}

std::string ConfigByte::toString(bool defaultValue) const
{
    return std::to_string(static_cast<unsigned>(stored(defaultValue)));
}

bool ConfigByte::fromString(const std::string& text, uint8_t& value) const
{
    return readBoundedUnsigned<uint8_t, uint32_t>(text, value);
}

// The base class needs a finished value, so the lambda parses the text before the base is built. A
// default text that does not parse gives an empty list.
ConfigListInt::ConfigListInt(const char* defaultText, bool modifiable)
    : ConfigValue(
          [defaultText] {
              std::vector<int32_t> list;
              parseIntList(defaultText, list);
              return list;
          }(),
          modifiable)
{
}

// Joins with commas, which parseIntList takes as separators, so {5566, 5567} becomes "5566,5567"
// and reads back the same.
std::string ConfigListInt::toString(bool defaultValue) const
{
    std::string text;
    for (int32_t number : stored(defaultValue)) {
        if (!text.empty())
            text += ',';
        text += std::to_string(number);
    }
    return text;
}

bool ConfigListInt::fromString(const std::string& text, std::vector<int32_t>& value) const
{
    return parseIntList(text, value);
}

} // namespace zarvo
