// HttpUtils: the one URL parser of the client, and the helpers that take URLs
// apart, build them, percent-encode and decode, and read query strings and
// form bodies into parameter maps. All functions are static and reentrant.
#pragma once

#include <map>
#include <string>

class HttpUtils
{
public:
    typedef std::map<std::string, std::string> ParameterMap;

    // Option bits of splitUrl; callers normally pass 0.
    enum SplitOption {
        // No skipping of leading spaces; the scheme runs to the first ':' and
        // must be followed by "//".
        STRICT_SCHEME = 0x01,
        // A URL without a port text gets port 0, also for http and https.
        NO_DEFAULT_PORT = 0x02,
        // The path is handed out exactly as written.
        KEEP_TRAILING_SLASHES = 0x04,
        // Trailing slashes are removed, but an empty path is not made "/".
        KEEP_EMPTY_PATH = 0x08,
        // The scheme runs to the first ':'; "//" after it is optional.
        LENIENT_SCHEME = 0x10
    };

    // Splits a URL into its parts. A null output pointer means that part is
    // not wanted. Outputs are written only when the URL parses.
    static bool splitUrl(const std::string& url, std::string* scheme, std::string* host,
                         unsigned short* port, std::string* path, std::string* query,
                         std::string* fragment, int options = 0);

    static bool extractPrefixFromUrl(const std::string& url, std::string& scheme);
    static bool extractHostFromUrl(const std::string& url, std::string& host);
    static bool extractParametersFromUrl(const std::string& url, std::string& query);
    static bool extractPathFromUrl(const std::string& url, std::string& path,
                                   bool stripLeadingSlash);
    // Scheme, "://", host and path; port, query and fragment are dropped.
    static bool extractBasePartFromUrl(const std::string& url, std::string& basePart);
    // Everything after the first "://", or the whole URL when it has none.
    static void stripPrefixFromUrl(const std::string& url, std::string& rest);
    static bool isHttps(const std::string& url);

    static std::string makeUrl(const std::string& host, const unsigned short& port,
                               const std::string& path, const std::string& query,
                               const std::string& fragment);
    static std::string makeUrl(const std::string& scheme, const std::string& host,
                               const unsigned short& port, const std::string& path,
                               const std::string& query, const std::string& fragment);

    static std::string urlencode(const std::string& text);
    static bool urlencode(const std::string& text, std::string& encoded);
    // Replaces the output only on success. The result may hold NUL bytes.
    static bool urldecode(const std::string& text, std::string& decoded);

    // False for an empty query. A repeated key keeps its last value.
    static bool parseQueryString(const std::string& query, ParameterMap& parameters,
                                 bool decodeValues);
    static bool mergeQueryString(const std::string& url, const std::string& extraQuery,
                                 std::string& merged);
    // Parses a form body by its MIME type into field name and value; false
    // when the body cannot be parsed, and then the map is untouched.
    static bool parsePostData(const std::string& data, const std::string& mimeType,
                              ParameterMap& fields);

    // A URL scheme as RFC 3986 has it: a letter, then letters, digits, "+",
    // "-" and ".".
    static bool isScheme(const std::string& text);
    static bool isUnreserved(char c);
    static std::string encodeCharacter(char c);
    // Accepts "0"-"9" and upper-case "A"-"F" only.
    static bool hexDigitToDecimalNumber(int c, int& value);
    // Two hex digits of either case.
    static bool decodeCharacter(const std::string& twoDigits, char& decoded);
    static std::string formatSystemErrorString(const std::string& what);

private:
    static bool decodeValueOrKeepRaw(const std::string& raw, std::string& value);
};
