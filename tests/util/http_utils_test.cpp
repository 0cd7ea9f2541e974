/*
 * Checks URL splitting and assembly, percent-coding and query parsing, first with fixed inputs and
 * then with random ones. The split table runs through one loop, which compares the outputs with
 * the row on success and with preset marker values on failure. Several tests reuse one output
 * string from call to call, so a check that a failed call wrote nothing needs the marker put back
 * first. The random tests use seeded generators and check rules instead of listed results.
 */
#include "util/http_utils.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// One splitUrl call and its expected outcome. Rows with ok false stop after three members, since
// the rest is compared only after a successful split.
struct SplitRow
{
    const char* url;
    int options;
    bool ok;
    const char* scheme = "";
    const char* host = "";
    unsigned short port = 0;
    const char* path = "";
    const char* query = "";
    const char* fragment = "";
};

// Put into the outputs before a call that may fail. Any write, even of an empty string, then shows
// up as a difference.
const char* const kUntouched = "<untouched>";

// Members are given by position. The default port depends on the exact case of the scheme: http
// without a port gives 80, HTTP gives 0. Trailing slashes are cut, so /a/b/ becomes /a/b and //
// becomes /, unless an option bit changes that. An explicit port must be all digits and lie in 1
// to 65535; 080 is read as decimal 80.
const SplitRow kSplitRows[] = {
    {"zarvo://self/show_error?event=3#top", 0, true, "zarvo", "self", 0, "/show_error", "event=3", "top"},
    {"http://h", 0, true, "http", "h", 80, "/", "", ""},
    {"https://h:8443/a/b/", 0, true, "https", "h", 8443, "/a/b", "", ""},
    {"https://h", 0, true, "https", "h", 443, "/", "", ""},
    {"HTTP://h", 0, true, "HTTP", "h", 0, "/", "", ""},
    {"  zarvo://h/x", 0, true, "zarvo", "h", 0, "/x", "", ""},
    {"h/x", 0, false},
    {"zarvo:/x", 0, false},
    {"?a=1", 0, false},
    {"#f", 0, false},
    {"//", 0, false},
    {"", 0, false},
    {"zarvo", 0, false},
    {"://h", 0, false},
    {"//h/x", 0, true, "", "h", 0, "/x", "", ""},
    {"zarvo://h:0/", 0, false},
    {"zarvo://h:65536/", 0, false},
    {"zarvo://h:99999999999999999999/", 0, false},
    {"zarvo://h:8a/", 0, false},
    {"zarvo://h:/", 0, false},
    {"zarvo://h:-1/", 0, false},
    {"zarvo://h:080/", 0, true, "zarvo", "h", 80, "/", "", ""},
    {"zarvo://h:65535", 0, true, "zarvo", "h", 65535, "/", "", ""},
    {"zarvo://u@h/", 0, true, "zarvo", "u@h", 0, "/", "", ""},
    {"zarvo://u:p@h/", 0, false},
    {"zarvo://[::1]:80/", 0, false},
    {"zarvo://h/a?b=1#c?d", 0, true, "zarvo", "h", 0, "/a", "b=1", "c?d"},
    {"zarvo://h#f", 0, true, "zarvo", "h", 0, "/", "", "f"},
    {"zarvo://h?q#f", 0, true, "zarvo", "h", 0, "/", "q", "f"},
    {"zarvo:///x", 0, true, "zarvo", "", 0, "/x", "", ""},
    {"zarvo://", 0, true, "zarvo", "", 0, "/", "", ""},
    {"zarvo://Host//", 0, true, "zarvo", "Host", 0, "/", "", ""},
    // Option bits.
    {" zarvo://h/x", HttpUtils::STRICT_SCHEME, true, " zarvo", "h", 0, "/x", "", ""},
    {"a/b?c:x", HttpUtils::STRICT_SCHEME, false},
    {"a/b?c://h/x", HttpUtils::STRICT_SCHEME, true, "a/b?c", "h", 0, "/x", "", ""},
    {"zarvo:/x", HttpUtils::STRICT_SCHEME, false},
    {"http://h/", HttpUtils::NO_DEFAULT_PORT, true, "http", "h", 0, "/", "", ""},
    {"http://h/a//", HttpUtils::KEEP_TRAILING_SLASHES, true, "http", "h", 80, "/a//", "", ""},
    {"http://h", HttpUtils::KEEP_TRAILING_SLASHES, true, "http", "h", 80, "", "", ""},
    {"http://h//", HttpUtils::KEEP_EMPTY_PATH, true, "http", "h", 80, "", "", ""},
    {"mailto:h/x", HttpUtils::LENIENT_SCHEME, true, "mailto", "h", 0, "/x", "", ""},
    {"zarvo://h/x", HttpUtils::LENIENT_SCHEME, true, "zarvo", "h", 0, "/x", "", ""},
    {"zarvo:/x", HttpUtils::LENIENT_SCHEME, false},
    {"nocolon", HttpUtils::LENIENT_SCHEME, false},
    {":x", HttpUtils::LENIENT_SCHEME, false},
};

TEST(HttpUtilsSplitUrl, TableOfRows)
{
    for (const SplitRow& row : kSplitRows) {
        SCOPED_TRACE(row.url);
        std::string scheme = kUntouched, host = kUntouched, path = kUntouched, query = kUntouched,
                    fragment = kUntouched;
        unsigned short port = 4242;
        const bool ok =
            HttpUtils::splitUrl(row.url, &scheme, &host, &port, &path, &query, &fragment, row.options);
        ASSERT_EQ(row.ok, ok);
        if (!ok) {
            EXPECT_EQ(kUntouched, scheme);
            EXPECT_EQ(kUntouched, host);
            EXPECT_EQ(4242, port);
            EXPECT_EQ(kUntouched, path);
            EXPECT_EQ(kUntouched, query);
            EXPECT_EQ(kUntouched, fragment);
            continue;
        }
        EXPECT_EQ(row.scheme, scheme);
        EXPECT_EQ(row.host, host);
        EXPECT_EQ(row.port, port);
        EXPECT_EQ(row.path, path);
        EXPECT_EQ(row.query, query);
        EXPECT_EQ(row.fragment, fragment);
    }
}

TEST(HttpUtilsSplitUrl, EmbeddedNulEndsTheUrl)
{
    std::string host, path;
    // The length 17 keeps the NUL and the five characters after it in the string; built from the
    // bare literal, it would already end at the NUL and test nothing.
    EXPECT_TRUE(HttpUtils::splitUrl(std::string("zarvo://h/a\0/evil", 17), nullptr, &host, nullptr,
                                    &path, nullptr, nullptr));
    EXPECT_EQ("h", host);
    EXPECT_EQ("/a", path);
    EXPECT_FALSE(HttpUtils::splitUrl(std::string("zar\0vo://h/", 11), nullptr, &host, nullptr,
                                     nullptr, nullptr, nullptr));
}

TEST(HttpUtilsSplitUrl, NullOutputsAreSkipped)
{
    EXPECT_TRUE(HttpUtils::splitUrl("zarvo://h:1/p?q#f", nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr));
}

TEST(HttpUtilsExtract, SinglePartsAndBase)
{
    std::string out = kUntouched;
    EXPECT_TRUE(HttpUtils::extractPrefixFromUrl("zarvo://h/x", out));
    EXPECT_EQ("zarvo", out);
    EXPECT_TRUE(HttpUtils::extractHostFromUrl("zarvo://dev.example.invalid:9/x", out));
    EXPECT_EQ("dev.example.invalid", out);
    EXPECT_TRUE(HttpUtils::extractParametersFromUrl("zarvo://h/x?a=1&b=2#z", out));
    EXPECT_EQ("a=1&b=2", out);

    // With true the leading slash is dropped, so the root path / comes out empty and /a/b as a/b;
    // with false the path stays whole.
    EXPECT_TRUE(HttpUtils::extractPathFromUrl("zarvo://h/", out, true));
    EXPECT_EQ("", out);
    EXPECT_TRUE(HttpUtils::extractPathFromUrl("zarvo://h/a/b", out, true));
    EXPECT_EQ("a/b", out);
    EXPECT_TRUE(HttpUtils::extractPathFromUrl("zarvo://h/a/b", out, false));
    EXPECT_EQ("/a/b", out);

    // The base part leaves out port, query and fragment, and its path loses the trailing slash:
    // /a/ becomes /a.
    EXPECT_TRUE(HttpUtils::extractBasePartFromUrl("zarvo://h:8080/a/?q=1#f", out));
    EXPECT_EQ("zarvo://h/a", out);

    // This reset is needed because out still holds the base part from above, and the last check of
    // this group must show that three failed calls wrote nothing.
    out = kUntouched;
    EXPECT_FALSE(HttpUtils::extractHostFromUrl("h/x", out));
    EXPECT_FALSE(HttpUtils::extractPathFromUrl("h/x", out, true));
    EXPECT_FALSE(HttpUtils::extractBasePartFromUrl("h/x", out));
    EXPECT_EQ(kUntouched, out);

    HttpUtils::stripPrefixFromUrl("zarvo://self/x", out);
    EXPECT_EQ("self/x", out);
    HttpUtils::stripPrefixFromUrl("self/x", out);
    EXPECT_EQ("self/x", out);

    EXPECT_TRUE(HttpUtils::isHttps("https://h/"));
    EXPECT_FALSE(HttpUtils::isHttps("HTTPS://h/"));
    EXPECT_FALSE(HttpUtils::isHttps("https:/h/"));
    EXPECT_FALSE(HttpUtils::isHttps("http://h/"));
}

TEST(HttpUtilsMakeUrl, AssemblesParts)
{
    EXPECT_EQ("h", HttpUtils::makeUrl("h", 0, "", "", ""));
    EXPECT_EQ("zarvo://h:8080/p?q=1#f", HttpUtils::makeUrl("zarvo", "h", 8080, "/p", "q=1", "f"));
    // No slash is put between host and path; the caller has to supply it, as /p above does.
    EXPECT_EQ("hp", HttpUtils::makeUrl("h", 0, "p", "", ""));
}

TEST(HttpUtilsEncoding, EncodeDecodeRows)
{
    // A space becomes %20, not a plus sign, and the slash is escaped too, so an encoded value adds
    // no path separators.
    EXPECT_EQ("a%20b%2F~", HttpUtils::urlencode("a b/~"));
    EXPECT_EQ("%C3%A9", HttpUtils::urlencode("\xC3\xA9"));
    EXPECT_EQ("%00", HttpUtils::urlencode(std::string(1, '\0')));
    std::string out = kUntouched;
    EXPECT_TRUE(HttpUtils::urlencode("x y", out));
    EXPECT_EQ("x%20y", out);

    EXPECT_TRUE(HttpUtils::urldecode("%4a%4A", out));
    EXPECT_EQ("JJ", out);
    EXPECT_TRUE(HttpUtils::urldecode("a%20b+c%2B", out));
    EXPECT_EQ("a b c+", out);
    EXPECT_TRUE(HttpUtils::urldecode("%00", out));
    EXPECT_EQ(std::string(1, '\0'), out);
    EXPECT_TRUE(HttpUtils::urldecode("", out));
    EXPECT_EQ("", out);

    // One bad escape fails the whole text, and the good characters before it, such as the 100 in
    // 100%, are not stored. In %%41 the first percent sign is followed by %4, which is not a hex
    // pair.
    for (const char* bad : {"100%", "%4", "%zz", "%g0", "a%", "%%41"}) {
        out = kUntouched;
        EXPECT_FALSE(HttpUtils::urldecode(bad, out)) << bad;
        EXPECT_EQ(kUntouched, out) << bad;
    }
}

TEST(HttpUtilsEncoding, SmallHelpers)
{
    int value = -1;
    EXPECT_FALSE(HttpUtils::hexDigitToDecimalNumber('a', value));
    EXPECT_TRUE(HttpUtils::hexDigitToDecimalNumber('F', value));
    EXPECT_EQ(15, value);
    EXPECT_TRUE(HttpUtils::hexDigitToDecimalNumber('7', value));
    EXPECT_EQ(7, value);
    char c = 0;
    EXPECT_TRUE(HttpUtils::decodeCharacter("a0", c));
    EXPECT_EQ('\xA0', c);
    EXPECT_FALSE(HttpUtils::decodeCharacter("a", c));
    EXPECT_FALSE(HttpUtils::decodeCharacter("a0b", c));
    EXPECT_FALSE(HttpUtils::decodeCharacter("x0", c));
    EXPECT_EQ("%2F", HttpUtils::encodeCharacter('/'));
    // Where char is signed this byte is -1, and it must still print as two digits, not as a
    // sign-extended number.
    EXPECT_EQ("%FF", HttpUtils::encodeCharacter('\xFF'));
    EXPECT_TRUE(HttpUtils::isUnreserved('~'));
    EXPECT_FALSE(HttpUtils::isUnreserved('\xE9'));
    EXPECT_FALSE(HttpUtils::isUnreserved('+'));
    EXPECT_EQ("An error occurred when retrieving x (no details available on this platform)",
              HttpUtils::formatSystemErrorString("x"));
}

TEST(HttpUtilsQuery, ParseRows)
{
    HttpUtils::ParameterMap map{{"keep", "me"}};
    // An empty string gives false and adds nothing; entries already in the map stay, here and
    // after the successful parse below.
    EXPECT_FALSE(HttpUtils::parseQueryString("", map, true));
    EXPECT_EQ(1u, map.size());

    EXPECT_TRUE(HttpUtils::parseQueryString("a=1&b=&c&a=2", map, false));
    EXPECT_EQ((HttpUtils::ParameterMap{{"keep", "me"}, {"a", "2"}, {"b", ""}, {"c", ""}}), map);

    map.clear();
    EXPECT_TRUE(HttpUtils::parseQueryString("x=y=z", map, false));
    EXPECT_EQ("y=z", map["x"]);

    map.clear();
    EXPECT_TRUE(HttpUtils::parseQueryString("a=1&", map, false));
    EXPECT_EQ((HttpUtils::ParameterMap{{"a", "1"}, {"", ""}}), map);

    map.clear();
    // Decoding applies to values and not to names, so k%41 stays as written. A value that fails to
    // decode is kept raw, as %zz and %4 are, without failing the parse.
    EXPECT_TRUE(HttpUtils::parseQueryString("v=a%20b+c%2B&w=%zz&x=%4&k%41=1", map, true));
    EXPECT_EQ((HttpUtils::ParameterMap{{"v", "a b c+"}, {"w", "%zz"}, {"x", "%4"}, {"k%41", "1"}}), map);
}

TEST(HttpUtilsQuery, Merge)
{
    std::string out;
    // The default port of http is written out in the merged URL, so the result differs from the
    // input by more than the added parameter.
    EXPECT_TRUE(HttpUtils::mergeQueryString("http://h/p?a=1", "b=2", out));
    EXPECT_EQ("http://h:80/p?a=1&b=2", out);
    // A name found on both sides takes the new value: a=1 gives way to a=9, while b and the
    // fragment stay.
    EXPECT_TRUE(HttpUtils::mergeQueryString("zarvo://h/p?a=1&b=1#f", "a=9", out));
    EXPECT_EQ("zarvo://h/p?a=9&b=1#f", out);
    // h/x cannot be split, yet the merge succeeds by appending a question mark and the new
    // parameter.
    EXPECT_TRUE(HttpUtils::mergeQueryString("h/x", "b=2", out));
    EXPECT_EQ("h/x?b=2", out);
}

// Draws a length from 0 to maxLength, both included, then picks each character independently. The
// alphabet must not be empty, or size() - 1 wraps round. The generator is passed by reference so
// that successive calls continue its sequence.
std::string randomText(std::mt19937& rng, const std::string& alphabet, size_t maxLength)
{
    std::uniform_int_distribution<size_t> length(0, maxLength);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string text(length(rng), ' ');
    for (char& c : text)
        c = alphabet[pick(rng)];
    return text;
}

// Hostile input: never throws, and a failure leaves every output as it was.
TEST(HttpUtilsFuzz, ParsersNeverThrowAndFailuresTouchNothing)
{
    std::mt19937 rng(20240611);
    static const char kAlphabet[] = "ab:/?#%&=+@[] 09Ff\0\xff";
    // The explicit length keeps the NUL inside the alphabet and drops only the terminator of the
    // literal.
    const std::string alphabet(kAlphabet, sizeof(kAlphabet) - 1);
    for (int i = 0; i < 20000; ++i) {
        const std::string input = randomText(rng, alphabet, 24);
        const int options = static_cast<int>(rng() & 0x1F);
        std::string scheme = kUntouched, host = kUntouched, path = kUntouched,
                    query = kUntouched, fragment = kUntouched, decoded = kUntouched;
        unsigned short port = 4242;
        HttpUtils::ParameterMap map{{"pre", "set"}};
        bool split = false, decodedOk = false, parsed = false;
        ASSERT_NO_THROW({
            split = HttpUtils::splitUrl(input, &scheme, &host, &port, &path, &query, &fragment, options);
            decodedOk = HttpUtils::urldecode(input, decoded);
            parsed = HttpUtils::parseQueryString(input, map, true);
        }) << input;
        if (!split) {
            EXPECT_TRUE(scheme == kUntouched && host == kUntouched && path == kUntouched &&
                        query == kUntouched && fragment == kUntouched && port == 4242)
                << input;
        }
        if (!decodedOk) {
            EXPECT_EQ(kUntouched, decoded) << input;
        }
        // The alphabet has no p, r or e, so no parsed name can equal pre and overwrite this entry.
        EXPECT_EQ("set", map["pre"]) << input;
        EXPECT_EQ(!input.empty(), parsed) << input;
    }
}

TEST(HttpUtilsFuzz, DecodeOfEncodeIsIdentity)
{
    std::mt19937 rng(7);
    std::string allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes += static_cast<char>(b);
    for (int i = 0; i < 2000; ++i) {
        const std::string original = randomText(rng, allBytes, 64);
        std::string decoded;
        // Holds only if urlencode escapes the percent and plus signs too, since urldecode gives
        // both a meaning of their own.
        ASSERT_TRUE(HttpUtils::urldecode(HttpUtils::urlencode(original), decoded));
        ASSERT_EQ(original, decoded);
    }
}

} // namespace
