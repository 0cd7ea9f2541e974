/*
 * Covers the way of a posted form from raw bytes to a name-to-value map. ParseWebData splits the
 * text and keeps the attributes of multipart fields, HttpUtils::parsePostData reduces a body to
 * plain values, and PostDataReceiverHelper takes the data from a receiver, strips a leading header
 * and answers with a status code. The same captured request feeds the status, attribute and
 * truncation tests, so editing it changes what all three check.
 */
#include "app/client/impl/http_post/post_data_receiver_helper.h"

#include "app/client/impl/http_post/parse_web_data.h"
#include "base/log.h"
#include "support/fake_post_data_receiver.h"
#include "support/log_capture.h"
#include "util/http_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using zarvo::PostDataReceiverHelper;
// A map holds one value per name, so a form that repeats a name needs a rule for which value
// stays; the tests below fix that rule.
typedef std::map<std::string, std::string> Params;

using zarvo_test::FakePostDataReceiver;

const char kUrlEncoded[] = "application/x-www-form-urlencoded";

// Attribute values stand here without quotes and in the next constant with them. Both must parse
// to the same field, because the quotes are not part of the value.
const std::string kMultipartXY =
    "--XY\r\n"
    "Content-Disposition: form-data; name=f; filename=t.txt\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "hello\r\n"
    "--XY--\r\n";

const std::string kMultipartXYQuoted =
    "--XY\r\n"
    "Content-Disposition: form-data; name=\"f\"; filename=\"t.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "hello\r\n"
    "--XY--\r\n";

// A whole request as the curl 7.88 command line sends it for
// curl -F 'f=@t.txt' -F 'name=x', captured with a socat listener.
const std::string kCurlRequest =
    "POST /form HTTP/1.1\r\n"
    "Host: 127.0.0.1:38517\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "Content-Length: 291\r\n"
    "Content-Type: multipart/form-data; boundary=------------------------af2eca4b35c8de17\r\n"
    "\r\n"
    "--------------------------af2eca4b35c8de17\r\n"
    "Content-Disposition: form-data; name=\"f\"; filename=\"t.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "hello file\n"
    "line2\n"
    "\r\n"
    "--------------------------af2eca4b35c8de17\r\n"
    "Content-Disposition: form-data; name=\"name\"\r\n"
    "\r\n"
    "x\r\n"
    "--------------------------af2eca4b35c8de17--\r\n";
// The boundary named here has 24 dashes, while the delimiter lines in the body have 26: multipart
// puts two more in front of the boundary, and another two after the last one to end the form.
const char kCurlMimeType[] = "multipart/form-data; boundary=------------------------af2eca4b35c8de17";

struct FormRow
{
    const char* what;
    std::string body;
    std::string mimeType;
    bool ok;
    // Holds just what the body itself adds; the loop adds the entry that was in the map
    // beforehand.
    Params expected;
};

TEST(FormData, ParsePostDataTable)
{
    // In the first row "a=1&b=x%20y+z&a=2&&c" keeps a as 1 because the first value wins, turns
    // both %20 and + into spaces, gets nothing from the empty piece between the two &, and gives c
    // an empty value. The charset row has nearly the same body but stays undecoded, so the exact
    // MIME type decides about decoding.
    const FormRow rows[] = {
        {"url-encoded, first wins, decoded", "a=1&b=x%20y+z&a=2&&c", kUrlEncoded, true,
         {{"a", "1"}, {"b", "x y z"}, {"c", ""}}},
        {"url-encoded, extra = dropped", "k=v=w", kUrlEncoded, true, {{"k", "v"}}},
        {"charset means no decoding", "a=1&b=x%20y+z", "application/x-www-form-urlencoded; charset=UTF-8",
         true, {{"a", "1"}, {"b", "x%20y+z"}}},
        {"undecodable value kept raw", "a=%zz&b=%4", kUrlEncoded, true, {{"a", "%zz"}, {"b", "%4"}}},
        {"text/plain", "a=1\r\nb=2%20", "text/plain", true, {{"a", "1"}, {"b", "2%20"}}},
        {"multipart", kMultipartXY, "multipart/form-data; boundary=XY", true, {{"f", "hello"}}},
        {"multipart quoted", kMultipartXYQuoted, "multipart/form-data; boundary=XY", true, {{"f", "hello"}}},
        {"multipart without space", kMultipartXY, "multipart/form-data;boundary=XY", false, {}},
        {"multipart without boundary", kMultipartXY, "multipart/form-data", false, {}},
        {"unknown type", "a=1", "application/json", false, {}},
        {"empty mime", "a=1", "", false, {}},
        {"empty url-encoded body", "", kUrlEncoded, true, {}},
        {"multipart, no parts", "", "multipart/form-data; boundary=XY", true, {}},
        {"multipart, duplicate names keep the first",
         "--B\r\nContent-Disposition: form-data; name=a\r\n\r\none\r\n"
         "--B\r\nContent-Disposition: form-data; name=a\r\n\r\ntwo\r\n--B--\r\n",
         "multipart/form-data; boundary=B", true, {{"a", "one"}}},
        {"multipart, part without headers or empty line",
         "--B\r\njust text\r\n--B--\r\n", "multipart/form-data; boundary=B", true, {{"", ""}}},
        {"multipart, part without name",
         "--B\r\nContent-Type: text/plain\r\n\r\nbody\r\n--B--\r\n", "multipart/form-data; boundary=B",
         true, {{"", "body"}}},
        {"multipart, quotes stripped only at the ends",
         "--B\r\nContent-Disposition: form-data; name=\"a\"\"b\"\r\n\r\nv\r\n--B--\r\n",
         "multipart/form-data; boundary=B", true, {{"a\"\"b", "v"}}},
    };
    for (const FormRow& row : rows) {
        SCOPED_TRACE(row.what);
        // Starting with an entry shows two things: a successful parse adds to the caller's map
        // instead of replacing it, and a failed one leaves it as it was.
        Params out{{"pre", "kept"}};
        EXPECT_EQ(row.ok, HttpUtils::parsePostData(row.body, row.mimeType, out));
        Params expected = row.expected;
        expected["pre"] = "kept";
        EXPECT_EQ(expected, out);
    }
}

TEST(FormData, MultipartAttributes)
{
    for (const std::string& body : {kMultipartXY, kMultipartXYQuoted}) {
        ParseWebData::WebDataMap result;
        ASSERT_TRUE(ParseWebData::parse_post_data(body, "multipart/form-data; boundary=XY", result));
        ASSERT_EQ(1u, result.size());
        // Indexing a map inserts a missing key, so the size is asserted first; a field under
        // another name would show up here as an empty value.
        const ParseWebData::WebData& field = result["f"];
        EXPECT_EQ("hello", field.value);
        // One map takes the part's other headers, the parameters of Content-Disposition and, under
        // "type", its leading word form-data.
        EXPECT_EQ((ParseWebData::StringMap{{"Content-Type", "text/plain"},
                                           {"filename", "t.txt"},
                                           {"name", "f"},
                                           {"type", "form-data"}}),
                  field.attributes);
    }
}

TEST(FormData, PostFieldReplacesQueryParameter)
{
    Params out;
    // The %41 in the query comes out as A, so values are decoded here as well.
    EXPECT_TRUE(PostDataReceiverHelper::parseQueryString("a=q&b=%41", out, true));
    // Within one body the first value wins, but this second call overwrites a=q with a=p. The
    // query must therefore be parsed before the body for the posted field to win.
    EXPECT_TRUE(HttpUtils::parsePostData("a=p", kUrlEncoded, out));
    EXPECT_EQ((Params{{"a", "p"}, {"b", "A"}}), out);
}

TEST(FormData, HelperPieces)
{
    // The last argument decides about empty pieces: true keeps the one between the two &, false
    // drops it along with those at the start and the end.
    EXPECT_EQ((std::list<std::string>{"a", "", "b"}), ParseWebData::split("a&&b", "&", true));
    EXPECT_EQ((std::list<std::string>{"a", "b"}), ParseWebData::split("&a&&b&", "&", false));
    // "a=b=c" yields b, as the text after the second = is dropped, and the later a=z does not
    // replace it.
    EXPECT_EQ((ParseWebData::StringMap{{"a", "b"}, {"c", ""}}),
              ParseWebData::map_pairs("a=b=c&c&a=z", "&", "="));
    ParseWebData::WebDataMap result;
    EXPECT_TRUE(ParseWebData::parse_get_data("x=1&x=2", result));
    EXPECT_EQ("1", result["x"].value);
}

TEST(FormData, StripHeaderRows)
{
    // An empty line ends the header, whether its breaks are CR LF, LF or a mix. Text with line
    // breaks but no empty line fails and stays unchanged, and a lone CR is enough for that. Text
    // without breaks counts as a body with no header and succeeds.
    struct Row
    {
        std::string in;
        bool ok;
        std::string out;
    } rows[] = {
        {"", true, ""},
        {"Content-Type: text/plain\r\n\r\na=1", true, "a=1"},
        {"h\n\na=1", true, "a=1"},
        {"h\n\r\na=1", true, "a=1"},
        {"\r\n\r\n", true, ""},
        {"a=1&b=2\r\n", false, "a=1&b=2\r\n"},
        {"a\r\nb\r\nc", false, "a\r\nb\r\nc"},
        {"a\rb", false, "a\rb"},
        {"a=1&b=2", true, "a=1&b=2"},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.in);
        // stripHeader edits its argument in place, so it gets a copy.
        std::string text = row.in;
        EXPECT_EQ(row.ok, PostDataReceiverHelper::stripHeader(text));
        EXPECT_EQ(row.out, text);
    }
}

TEST(FormData, ReceiveAndParseStatusTable)
{
    // The "not a post" row has a good body and MIME type, so its 7 comes from the post flag alone.
    // Status 5 covers two failures, a header that cannot be stripped and a body that cannot be
    // parsed. An empty body is a success with no fields.
    struct Row
    {
        const char* what;
        bool post;
        std::string data;
        std::string mimeType;
        int status;
        Params expected;
    } rows[] = {
        {"not a post", false, "a=1", kUrlEncoded, 7, {}},
        {"empty mime type", true, "a=1", "", 4, {}},
        {"line breaks without empty line", true, "a=1&b=2\r\n", kUrlEncoded, 5, {}},
        {"no parser without space", true, kMultipartXY, "multipart/form-data;boundary=XY", 5, {}},
        {"empty body", true, "", kUrlEncoded, 0, {}},
        {"plain body", true, "a=1&b=2", kUrlEncoded, 0, {{"a", "1"}, {"b", "2"}}},
        {"header stripped", true, "Content-Type: text/plain\r\n\r\na=1", kUrlEncoded, 0, {{"a", "1"}}},
        {"curl request", true, kCurlRequest, kCurlMimeType, 0,
         {{"f", "hello file\nline2\n"}, {"name", "x"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakePostDataReceiver receiver(row.post, row.data, row.mimeType);
        PostDataReceiverHelper helper(&receiver);
        Params out;
        EXPECT_EQ(row.status, helper.receiveAndParsePostData(out));
        EXPECT_EQ(row.expected, out);
    }
}

// The raw body is logged as exactly the bytes received: the buffer has no
// terminating NUL (ASan reports any read past it).
TEST(FormData, LogsRawAndStrippedDataWithinTheBuffer)
{
    zarvo::LogCapture capture;
    for (const char* level : {"BROWSER.user1", "DEFAULT.warn"})
        zarvo::Log::enableString(level, __FILE__, __LINE__);
    // The data passes both steps: stripping "H: v" and the empty line leaves "a=%zz", and as %zz
    // is no valid escape the value is kept raw. That is logged but is no error, so the status
    // stays 0.
    FakePostDataReceiver receiver(true, "H: v\r\n\r\na=%zz", kUrlEncoded);
    PostDataReceiverHelper helper(&receiver);
    Params out;
    EXPECT_EQ(0, helper.receiveAndParsePostData(out));
    EXPECT_EQ("%zz", out["a"]);
    EXPECT_TRUE(capture.contains("Raw post data: [H: v\r\n\r\na=%zz]"));
    EXPECT_TRUE(capture.contains("Stripped post data: [a=%zz]"));
    EXPECT_TRUE(capture.contains("Could not URL decode value '%zz', skipping decoding"));
}

TEST(FormData, CurlMultipartAttributes)
{
    std::string body = kCurlRequest;
    // The multipart parser expects the body alone, so the request's own header has to go first.
    ASSERT_TRUE(PostDataReceiverHelper::stripHeader(body));
    ParseWebData::WebDataMap result;
    ASSERT_TRUE(ParseWebData::parse_post_data(body, kCurlMimeType, result));
    ASSERT_EQ(2u, result.size());
    EXPECT_EQ("t.txt", result["f"].attributes["filename"]);
    EXPECT_EQ("text/plain", result["f"].attributes["Content-Type"]);
    EXPECT_EQ("form-data", result["name"].attributes["type"]);
}

// Every prefix of a real multipart body: parsers stay within the bytes given
// (ASan watches) and never throw.
TEST(FormData, TruncatedBodiesStayInBounds)
{
    std::string body = kCurlRequest;
    ASSERT_TRUE(PostDataReceiverHelper::stripHeader(body));
    // The limit is inclusive, so the 291-byte body gives 292 cuts, from the empty string to the
    // complete form.
    for (size_t n = 0; n <= body.size(); ++n) {
        const std::string cut = body.substr(0, n);
        Params out;
        // The result is not checked, since a cut body may parse or fail depending on where it
        // ends.
        ASSERT_NO_THROW(HttpUtils::parsePostData(cut, kCurlMimeType, out)) << n;
        FakePostDataReceiver receiver(true, cut, kCurlMimeType);
        PostDataReceiverHelper helper(&receiver);
        ASSERT_NO_THROW(helper.receiveAndParsePostData(out)) << n;
    }
}

} // namespace
