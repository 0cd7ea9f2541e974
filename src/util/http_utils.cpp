/*
 * Parses, rebuilds and encodes URLs as plain text, without any network access. Every function that
 * takes a URL apart, except the plain search for "://", goes through one internal parser: it finds
 * the scheme, cuts host, port, path, query and fragment from left to right, then trims the path.
 * The results reach the caller only after the whole URL has been accepted. Query strings and form
 * bodies end up in the same kind of sorted map, where a value that cannot be decoded is kept raw
 * rather than dropped. No state is kept between calls.
 */
#include "util/http_utils.h"

#include "app/client/impl/http_post/parse_web_data.h"
#include "base/log.h"

#include <algorithm>
#include <cctype>

ZARVO_LOG_MODULE(DEFAULT);

namespace {

const unsigned kMaxPort = 65535;

// Filled step by step while parsing, so after a refused URL it can hold some parts and lack
// others. Callers must look at the parser's result before they use it.
struct UrlParts
{
    std::string scheme;
    std::string host;
    unsigned short port = 0;
    std::string path;
    std::string query;
    std::string fragment;
};

// Finds where the authority starts and takes the scheme, or returns false.
bool parseScheme(const std::string& text, size_t start, int options, std::string& scheme,
                 size_t& authorityStart)
{
    // Either option lets the scheme run up to the first ':', whatever stands before it. When both
    // bits are set the strict rule wins, because it is tested first.
    const bool schemeToColon = (options & (HttpUtils::STRICT_SCHEME | HttpUtils::LENIENT_SCHEME)) != 0;
    if (schemeToColon) {
        const size_t colon = text.find(':', start);
        if (colon == std::string::npos || colon == start)
            return false;
        scheme = text.substr(start, colon - start);
        // May equal the text's length when the colon comes last; compare accepts that position and
        // just finds no slashes.
        const size_t after = colon + 1;
        const bool slashes = text.compare(after, 2, "//") == 0;
        if (options & HttpUtils::STRICT_SCHEME) {
            if (!slashes)
                return false;
            authorityStart = after + 2;
            return true;
        }
        if (after < text.size() && text[after] == '/' && !slashes)
            return false;
        authorityStart = slashes ? after + 2 : after;
        return true;
    }

    // Without those options the first delimiter decides. "example.com/a" stops at a '/' that is
    // not at the start and "example.com:80" at a ':' without "//", so both are refused for want of
    // a scheme.
    const size_t stop = text.find_first_of(":/?#", start);
    if (stop == std::string::npos || text[stop] == '?' || text[stop] == '#')
        return false;
    if (text[stop] == ':') {
        if (stop == start || text.compare(stop + 1, 2, "//") != 0)
            return false;
        scheme = text.substr(start, stop - start);
        authorityStart = stop + 3;
        return true;
    }
    // A scheme-relative URL: "//" and at least one more character.
    if (stop != start || text.compare(start, 2, "//") != 0 || text.size() <= start + 2)
        return false;
    // Success with an empty scheme: "//h/x" parses, and its port becomes 0 unless the text names
    // one.
    scheme.clear();
    authorityStart = start + 2;
    return true;
}

// Takes decimal digits only, from 1 to 65535. Leading zeros are accepted, so "0080" gives 80. The
// output is written only on success.
bool parsePort(const std::string& text, unsigned short& port)
{
    unsigned value = 0;
    for (unsigned char c : text) {
        if (!std::isdigit(c))
            return false;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the value never grows past 655359 and a long run of digits
        // cannot overflow it.
        if (value > kMaxPort)
            return false;
    }
    if (value == 0)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}

unsigned short defaultPort(const std::string& scheme)
{
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    // 0 stands for "no known port"; makeUrl leaves such a port out.
    return 0;
}

void normalisePath(std::string& path, int options)
{
    if (options & HttpUtils::KEEP_TRAILING_SLASHES)
        return;
    // "/a//" has its last other character at index 1 and is cut to "/a". A path of slashes only,
    // or an empty one, is emptied here and then becomes "/" unless the options keep it empty.
    const size_t last = path.find_last_not_of('/');
    path.erase(last == std::string::npos ? 0 : last + 1);
    if (path.empty() && !(options & HttpUtils::KEEP_EMPTY_PATH))
        path = "/";
}

// Returning the length instead of npos lets callers compute substring lengths without a special
// case for a missing delimiter.
size_t findOrEnd(const std::string& text, const char* chars, size_t from)
{
    const size_t found = text.find_first_of(chars, from);
    return found == std::string::npos ? text.size() : found;
}

bool parseUrl(const std::string& url, int options, UrlParts& parts)
{
    // The URL is a C text: a NUL byte ends it.
    const std::string text(url.c_str());
    size_t pos = 0;
    // A text of spaces only gives npos, which min turns into the text's length; parseScheme then
    // finds nothing there and refuses it.
    if (!(options & HttpUtils::STRICT_SCHEME))
        pos = std::min(text.find_first_not_of(' '), text.size());

    size_t authorityStart = 0;
    if (!parseScheme(text, pos, options, parts.scheme, authorityStart))
        return false;

    size_t cursor = findOrEnd(text, "/?#:", authorityStart);
    parts.host = text.substr(authorityStart, cursor - authorityStart);

    bool hasPort = false;
    if (cursor < text.size() && text[cursor] == ':') {
        const size_t portEnd = findOrEnd(text, "/?#", cursor + 1);
        const std::string portText = text.substr(cursor + 1, portEnd - cursor - 1);
        if (portText.empty() || !parsePort(portText, parts.port))
            return false;
        hasPort = true;
        cursor = portEnd;
    }
    if (!hasPort)
        parts.port = (options & HttpUtils::NO_DEFAULT_PORT) ? 0 : defaultPort(parts.scheme);

    const size_t pathEnd = findOrEnd(text, "?#", cursor);
    parts.path = text.substr(cursor, pathEnd - cursor);
    cursor = pathEnd;
    if (cursor < text.size() && text[cursor] == '?') {
        const size_t queryEnd = findOrEnd(text, "#", cursor + 1);
        parts.query = text.substr(cursor + 1, queryEnd - cursor - 1);
        cursor = queryEnd;
    }
    // The cursor can only stand on '#' here, since path and query both stop at it; the + 1 skips
    // it.
    if (cursor < text.size())
        parts.fragment = text.substr(cursor + 1);

    normalisePath(parts.path, options);
    return true;
}

template <typename T>
void assignIfWanted(T* out, const T& value)
{
    if (out)
        *out = value;
}

// Gives 0 to 15, or -1 for anything else. Upper-casing first is needed because
// hexDigitToDecimalNumber refuses "a" to "f".
int hexValueEitherCase(unsigned char c)
{
    int value = 0;
    return HttpUtils::hexDigitToDecimalNumber(std::toupper(c), value) ? value : -1;
}

} // namespace

bool HttpUtils::splitUrl(const std::string& url, std::string* scheme, std::string* host,
                         unsigned short* port, std::string* path, std::string* query,
                         std::string* fragment, int options)
{
    // Parsing into a local first keeps the caller's outputs unchanged when the URL is refused.
    UrlParts parts;
    if (!parseUrl(url, options, parts))
        return false;
    assignIfWanted(scheme, parts.scheme);
    assignIfWanted(host, parts.host);
    assignIfWanted(port, parts.port);
    assignIfWanted(path, parts.path);
    assignIfWanted(query, parts.query);
    assignIfWanted(fragment, parts.fragment);
    return true;
}

bool HttpUtils::extractPrefixFromUrl(const std::string& url, std::string& scheme)
{
    return splitUrl(url, &scheme, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool HttpUtils::extractHostFromUrl(const std::string& url, std::string& host)
{
    return splitUrl(url, nullptr, &host, nullptr, nullptr, nullptr, nullptr);
}

bool HttpUtils::extractParametersFromUrl(const std::string& url, std::string& query)
{
    // Also true for a URL without a query, which then yields an empty string.
    return splitUrl(url, nullptr, nullptr, nullptr, nullptr, &query, nullptr);
}

bool HttpUtils::extractPathFromUrl(const std::string& url, std::string& path,
                                   bool stripLeadingSlash)
{
    std::string parsed;
    if (!splitUrl(url, nullptr, nullptr, nullptr, &parsed, nullptr, nullptr))
        return false;
    if (stripLeadingSlash && !parsed.empty() && parsed[0] == '/')
        parsed.erase(0, 1);
    path = parsed;
    return true;
}

bool HttpUtils::extractBasePartFromUrl(const std::string& url, std::string& basePart)
{
    UrlParts parts;
    if (!parseUrl(url, 0, parts))
        return false;
    const bool needsSlash = !parts.path.empty() && parts.path[0] != '/';
    basePart = parts.scheme + "://" + parts.host + (needsSlash ? "/" : "") + parts.path;
    return true;
}

void HttpUtils::stripPrefixFromUrl(const std::string& url, std::string& rest)
{
    const size_t marker = url.find("://");
    rest = marker == std::string::npos ? url : url.substr(marker + 3);
}

bool HttpUtils::isHttps(const std::string& url)
{
    std::string scheme;
    return extractPrefixFromUrl(url, scheme) && scheme == "https";
}

// Adds the ':', '?' and '#' itself, so the parts come without them. The path is appended as it is
// and must bring its own leading slash.
std::string HttpUtils::makeUrl(const std::string& host, const unsigned short& port,
                               const std::string& path, const std::string& query,
                               const std::string& fragment)
{
    std::string url = host;
    if (port != 0)
        url += ":" + std::to_string(port);
    url += path;
    if (!query.empty())
        url += "?" + query;
    if (!fragment.empty())
        url += "#" + fragment;
    return url;
}

std::string HttpUtils::makeUrl(const std::string& scheme, const std::string& host,
                               const unsigned short& port, const std::string& path,
                               const std::string& query, const std::string& fragment)
{
    return scheme + "://" + makeUrl(host, port, path, query, fragment);
}

bool HttpUtils::isScheme(const std::string& text)
{
    // ASCII only, whatever the process's locale calls a letter.
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto isSchemeChar = [&isLetter](char c) {
        return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    return !text.empty() && isLetter(text[0]) && std::all_of(text.begin(), text.end(), isSchemeChar);
}

bool HttpUtils::isUnreserved(char c)
{
    // isalnum is undefined for negative values, which a plain char above 0x7F can have.
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string HttpUtils::encodeCharacter(char c)
{
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned char u = static_cast<unsigned char>(c);
    // The high four bits come first: '/' is 0x2F and becomes "%2F".
    return std::string{'%', kHex[u >> 4], kHex[u & 0x0F]};
}

std::string HttpUtils::urlencode(const std::string& text)
{
    std::string encoded;
    encoded.reserve(text.size());
    // Works byte by byte, so a multi-byte character becomes several escapes. A space becomes
    // "%20", not '+'.
    for (char c : text) {
        if (isUnreserved(c))
            encoded += c;
        else
            encoded += encodeCharacter(c);
    }
    return encoded;
}

bool HttpUtils::urlencode(const std::string& text, std::string& encoded)
{
    encoded = urlencode(text);
    return true;
}

bool HttpUtils::urldecode(const std::string& text, std::string& decoded)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            result += ' ';
            continue;
        }
        if (c != '%') {
            result += c;
            continue;
        }
        // An escape needs three characters from the '%' on; "a%4" has only two left and fails.
        if (text.size() - i < 3)
            return false;
        const int high = hexValueEitherCase(text[i + 1]);
        const int low = hexValueEitherCase(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        // "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
        result += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Swapped in only at the end, so a failure leaves the output alone and input and output may be
    // the same string.
    decoded.swap(result);
    return true;
}

bool HttpUtils::hexDigitToDecimalNumber(int c, int& value)
{
    if (c >= '0' && c <= '9') {
        value = c - '0';
        return true;
    }
    if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
        return true;
    }
    return false;
}

bool HttpUtils::decodeCharacter(const std::string& twoDigits, char& decoded)
{
    if (twoDigits.size() != 2)
        return false;
    const int high = hexValueEitherCase(twoDigits[0]);
    const int low = hexValueEitherCase(twoDigits[1]);
    if (high < 0 || low < 0)
        return false;
    decoded = static_cast<char>(high * 16 + low);
    return true;
}

std::string HttpUtils::formatSystemErrorString(const std::string& what)
{
    return "An error occurred when retrieving " + what + " (no details available on this platform)";
}

bool HttpUtils::decodeValueOrKeepRaw(const std::string& raw, std::string& value)
{
    // urldecode leaves the value alone on failure, so the fallback stores the whole raw text,
    // never a half-decoded one.
    if (urldecode(raw, value))
        return true;
    ZLOG_WARN << "Could not URL decode value '" << raw << "', skipping decoding";
    value = raw;
    return false;
}

bool HttpUtils::parseQueryString(const std::string& query, ParameterMap& parameters,
                                 bool decodeValues)
{
    if (query.empty())
        return false;
    size_t start = 0;
    while (true) {
        const size_t end = findOrEnd(query, "&", start);
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        // Only the first '=' separates: "a=b=c" gives key "a" and value "b=c". Without one, npos
        // makes the whole pair the key and the value stays empty.
        const std::string key = pair.substr(0, equals);
        const std::string raw = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
        std::string value = raw;
        if (decodeValues)
            decodeValueOrKeepRaw(raw, value);
        // The map is not cleared first, so entries from earlier calls stay unless a key comes
        // again. mergeQueryString relies on this.
        parameters[key] = value;
        if (end == query.size())
            break;
        start = end + 1;
    }
    return true;
}

bool HttpUtils::mergeQueryString(const std::string& url, const std::string& extraQuery,
                                 std::string& merged)
{
    UrlParts parts;
    if (!parseUrl(url, 0, parts)) {
        // A URL the parser refuses is not rejected: "h/p" with "x=1" becomes "h/p?x=1".
        merged = url + "?" + extraQuery;
        return true;
    }
    ParameterMap parameters;
    // Values stay undecoded because nothing encodes them again below. The extra query goes second
    // so that its values win for keys present in both.
    parseQueryString(parts.query, parameters, false);
    parseQueryString(extraQuery, parameters, false);
    std::string query;
    for (const auto& entry : parameters) {
        if (!query.empty())
            query += "&";
        query += entry.first + "=" + entry.second;
    }
    merged = makeUrl(parts.scheme, parts.host, parts.port, parts.path, query, parts.fragment);
    return true;
}

bool HttpUtils::parsePostData(const std::string& data, const std::string& mimeType,
                              ParameterMap& fields)
{
    ParseWebData::WebDataMap parsed;
    if (!ParseWebData::parse_post_data(data, mimeType, parsed))
        return false;
    // Only this type carries percent-escapes to undo here; values of other types are stored as the
    // parser delivered them.
    const bool urlEncoded = mimeType == "application/x-www-form-urlencoded";
    for (const auto& field : parsed) {
        std::string value = field.second.value;
        if (urlEncoded)
            decodeValueOrKeepRaw(field.second.value, value);
        fields[field.first] = value;
    }
    return true;
}
