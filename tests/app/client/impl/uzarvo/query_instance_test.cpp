// The RPC wire format: known request bytes, responses to JSON, truncated and
// hostile responses, and round trips through the device-side mirror.
#include "app/client/impl/uzarvo/query_instance.h"

#include "app/client/impl/uzarvo/query_parser.h"
#include "rpc_model_fixture.h"
#include "util/buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace zarvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Reports a refusal with EXPECT, since ASSERT cannot be used in a function that returns a value. A
// query the parser turns down therefore gives a null pointer, which the caller has to test before
// use.
QueryInstancePtr parsed(const QueryModelPtr& model, const std::string& query)
{
    int event = 0;
    std::string error;
    QueryInstancePtr instance = QueryParser().parse(query, {}, model, event, error);
    EXPECT_TRUE(instance) << query << ": " << event << " " << error;
    return instance;
}

// The request bytes, or {0xEE} when encoding fails.
Bytes requestBytes(const QueryModelPtr& model, const std::string& query)
{
    QueryInstancePtr instance = parsed(model, query);
    // The failure is already reported by parsed(). An empty result matches none of the expected
    // arrays, as a successful encoding starts with the four id bytes.
    if (!instance)
        return {};
    // The capacity matters to the raw cases: a value of 1495 bytes needs 4 + 2 + 1495 = 1501
    // bytes, one too many, and so gives 0xEE.
    OBufferOwner out(1500);
    int event = 0;
    std::string error;
    if (!instance->request().encode(&out, event, error))
        return {0xEE};
    return out.toVector();
}

// The response member of the result document, or "fail".
Json::Value responseJson(const QueryModelPtr& model, const Bytes& bytes)
{
    // A new instance for each call keeps values from an earlier decode out of the result, which
    // the prefix test relies on when it reuses one model.
    QueryInstance instance(model);
    IBuffer in(bytes);
    if (!instance.response().decode(&in))
        return "fail";
    Json::Value document;
    std::string error;
    // The text is parsed back so that callers compare values, not whitespace or member order. The
    // exact layout is pinned once, in ExampleQuery.
    EXPECT_TRUE(JsonHelper::parse(instance.toJSON(), document, error)) << error;
    return document["response"];
}

// Turns an expected text into a value for comparison with responseJson(). A text that does not
// parse is reported here, so a typo in a table row is not mistaken for a decoding error.
Json::Value json(const std::string& text)
{
    Json::Value value;
    std::string error;
    EXPECT_TRUE(JsonHelper::parse(text, value, error)) << text;
    return value;
}

TEST(RpcWire, ExampleQuery)
{
    QueryModelPtr model = rpcModel("", parameter("speed", "uint32"));
    // With no request parameters the message is just the query id, 2, as four bytes with the
    // highest first.
    EXPECT_EQ(requestBytes(model, ""), (Bytes{0, 0, 0, 2}));
    QueryInstance instance(model);
    const Bytes response = {0, 0, 0, 0x2A};
    IBuffer in(response);
    ASSERT_TRUE(instance.response().decode(&in));
    EXPECT_EQ(instance.toJSON(), "{\n\t\"request\" : {},\n\t\"response\" : \n\t{\n\t\t\"speed\" : 42\n\t}\n}");
}

TEST(RpcWire, RequestsEncodeToKnownBytes)
{
    // A list travels as a two-byte group count followed by the members of each group without
    // padding: two groups of a and b give 0, 2, 1, 2, 3, 4.
    const std::string pair = "<list name='l'>" + parameter("a", "uint8") + parameter("b", "uint8") + "</list>";
    // Integers go highest byte first: 258 is 1 * 256 + 2, so 1, 2. Float and double are sent as
    // whole numbers of four and eight bytes, cut toward zero: 3.9 gives 3 and -1.5 gives -1, all
    // 0xFF. NaN, infinity and values beyond the integer's range give 0; 2^63 still fits the eight
    // bytes of a double, but 2^64 does not.
    struct Case
    {
        std::string request;
        std::string query;
        Bytes expected;
    } cases[] = {
        {parameter("v", "uint16"), "v=258", {0, 0, 0, 2, 1, 2}},
        {parameter("v", "int16"), "v=-2", {0, 0, 0, 2, 0xFF, 0xFE}},
        {parameter("v", "int8"), "v=-128", {0, 0, 0, 2, 0x80}},
        {parameter("v", "int32"), "v=-2", {0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFE}},
        {parameter("v", "uint32"), "v=4294967295", {0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF}},
        {parameter("v", "raw"), "v=", {0, 0, 0, 2, 0, 0}},
        {parameter("v", "raw"), "v=ab", {0, 0, 0, 2, 0, 2, 'a', 'b'}},
        {parameter("v", "raw", "representation='hex'"), "v=00ff", {0, 0, 0, 2, 0, 2, 0, 0xFF}},
        {pair, "json=" + std::string("%7B%22request%22%3A%7B%22l%22%3A%5B%7B%22a%22%3A1%2C%22b%22%3A2%7D%2C%7B%22a%22%3A3%2C%22b%22%3A4%7D%5D%7D%7D"),
         {0, 0, 0, 2, 0, 2, 1, 2, 3, 4}},
        {parameter("v", "float"), "v=3.9", {0, 0, 0, 2, 0, 0, 0, 3}},
        {parameter("v", "float"), "v=2.75", {0, 0, 0, 2, 0, 0, 0, 2}},
        {parameter("v", "float"), "v=-1.5", {0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF}},
        {parameter("v", "float"), "v=nan", {0, 0, 0, 2, 0, 0, 0, 0}},
        {parameter("v", "float"), "v=1e30", {0, 0, 0, 2, 0, 0, 0, 0}},
        {parameter("v", "float"), "v=-inf", {0, 0, 0, 2, 0, 0, 0, 0}},
        {parameter("v", "double"), "v=-1.0", {0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {parameter("v", "double"), "v=9223372036854775808", {0, 0, 0, 2, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {parameter("v", "double"), "v=18446744073709551616", {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {parameter("v", "double"), "v=nan", {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {parameter("v", "double"), "v=-1e300", {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {parameter("v", "raw"), "v=" + std::string(1495, 'x'), {0xEE}},
    };
    // The query is cut to 40 characters in the message because the last row carries 1495 filler
    // characters.
    for (const auto& c : cases)
        EXPECT_EQ(requestBytes(rpcModel(c.request, ""), c.query), c.expected) << c.request << " " << c.query.substr(0, 40);
    // 4 + 2 + 1494 fill the buffer exactly.
    EXPECT_EQ(requestBytes(rpcModel(parameter("v", "raw"), ""), "v=" + std::string(1494, 'x')).size(), 1500u);
}

// One response: its parameter XML, the bytes on the wire, and the JSON expected under the response
// key.
struct ResponseCase
{
    std::string response;
    Bytes bytes;
    std::string expected;
};

// A group takes three bytes, one for a and two for b. In the table below 3, 0xFF, 0xFC is a = 3
// and b = 0xFFFC = -4.
const std::string pairList = "<list name='l'>" + parameter("a", "uint8") + parameter("b", "int16") + "</list>";

// Two tests share these rows, and the prefix test cuts each one at every length. A row must
// therefore need its last byte; one with unused trailing bytes would decode when cut and fail
// there. Floating-point fields are read as unsigned integers, so four 0xFF bytes are 4294967295,
// which a float rounds to 4294967296, although a request sends -1 as the same bytes.
std::vector<ResponseCase> validResponses()
{
    return {
        {parameter("v", "uint32"), {0, 0, 0, 0x2A}, R"({"v":42})"},
        {parameter("v", "int8") + parameter("w", "uint8"), {0xFB, 0xFB}, R"({"v":-5,"w":251})"},
        {parameter("v", "int32"), {0xFF, 0xFF, 0xFF, 0xFE}, R"({"v":-2})"},
        {parameter("v", "float"), {0, 0, 0, 3}, R"({"v":3.0})"},
        {parameter("v", "float"), {0xFF, 0xFF, 0xFF, 0xFF}, R"({"v":4294967296.0})"},
        {parameter("v", "double"), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, R"({"v":18446744073709551616.0})"},
        {parameter("v", "raw"), {0, 3, 'a', 0, 'c'}, "{\"v\":\"a\\u0000c\"}"},
        {parameter("v", "raw", "representation='hex'"), {0, 2, 0x0A, 0xFF}, R"({"v":"0aff"})"},
        // The JSON writer replaces a byte that is not UTF-8; hex keeps binary values.
        {parameter("v", "raw"), {0, 2, 'a', 0xC3}, R"({"v":"a\ufffd"})"},
        {pairList, {0, 2, 1, 0, 2, 3, 0xFF, 0xFC}, R"({"l":[{"a":1,"b":2},{"a":3,"b":-4}]})"},
        {pairList, {0, 0}, R"({"l":[]})"},
        {parameter("b", "uint8") + parameter("a", "uint8"), {1, 2}, R"({"a":2,"b":1})"},
    };
}

TEST(RpcWire, ResponsesDecodeToJson)
{
    // Comparing parsed values makes member order irrelevant: the row that declares b before a
    // expects them the other way round in its text.
    for (const auto& c : validResponses())
        EXPECT_EQ(responseJson(rpcModel("", c.response), c.bytes), json(c.expected)) << c.response;
}

TEST(RpcWire, EveryProperPrefixOfAResponseFails)
{
    for (const auto& c : validResponses()) {
        QueryModelPtr model = rpcModel("", c.response);
        // Starts at zero, so an empty response is covered too, and stops one short of the full
        // length, which has to decode.
        for (size_t length = 0; length < c.bytes.size(); ++length)
            EXPECT_EQ(responseJson(model, Bytes(c.bytes.begin(), c.bytes.begin() + length)), "fail")
                << c.response << " cut to " << length;
        Bytes surplus = c.bytes;
        // Bytes after the last parameter are ignored: the result must equal that of the exact
        // response.
        surplus.insert(surplus.end(), {7, 7, 7});
        EXPECT_EQ(responseJson(model, surplus), json(c.expected)) << c.response;
    }
}

TEST(RpcWire, ShortLengthAndCountFieldsFail)
{
    // The length field promises five bytes but only four follow.
    EXPECT_EQ(responseJson(rpcModel("", parameter("v", "raw")), {0, 5, 1, 2, 3, 4}), "fail");
    // Three groups of three bytes need nine bytes after the count, and only six are there. The two
    // complete groups must not come back as a partial list.
    EXPECT_EQ(responseJson(rpcModel("", pairList), {0, 3, 1, 0, 2, 3, 0, 4}), "fail");
}

TEST(RpcWire, EmptyGroupsCannotExhaustMemory)
{
    // Each outer group costs two bytes and asks for 65,535 empty inner groups.
    QueryModelPtr model = rpcModel("", "<list name='outer'><list name='inner'/></list>");
    // 0x02ED is 749, so with two bytes for each outer group the message is 2 + 749 * 2 = 1500
    // bytes long. Followed literally, it would create 749 * 65,535, or about 49 million, inner
    // groups, since an empty group uses up no input that could run out. The accepted message below
    // asks for one outer and 65,534 inner groups, 65,535 together.
    Bytes bytes = {0x02, 0xED};
    for (int i = 0; i < 749; ++i)
        bytes.insert(bytes.end(), {0xFF, 0xFF});
    EXPECT_EQ(responseJson(model, bytes), "fail");
    // Right at the bound it still decodes.
    EXPECT_NE(responseJson(model, {0, 1, 0xFF, 0xFE}), "fail");
}

TEST(RpcWire, MoreGroupsThanTheCountFieldHoldsFailToEncode)
{
    // A list without members adds nothing to the message but its count, so the 1500-byte buffer
    // cannot be what stops the larger document.
    QueryModelPtr model = rpcModel("<list name='l'/>", "");
    for (unsigned count : {65535u, 65536u}) {
        Json::Value document;
        document["request"]["l"] = Json::Value(Json::arrayValue);
        // A plain 0 can stand for a group here because the list has no members to look up; a list
        // with members refuses a number as a group.
        for (unsigned i = 0; i < count; ++i)
            document["request"]["l"].append(0);
        QueryInstance instance(model);
        int event = 0;
        std::string error;
        // Parsing has to accept both sizes, which shows that the refusal comes from encoding.
        ASSERT_TRUE(instance.parse(document, event, error)) << error;
        OBufferOwner out(1500);
        // The count field has 16 bits: 65,535 is 0xFFFF and fits, 65,536 does not.
        EXPECT_EQ(instance.request().encode(&out, event, error), count == 65535u) << count;
    }
}

// ---- round trip over random models ----

class RandomModel
{
public:
    // Models and values come from one generator, so a seed reproduces a whole case as long as the
    // calls are made in the same order. An added draw changes everything after it.
    explicit RandomModel(unsigned seed) : random_(seed) {}

    // Builds the XML for up to three parameters and calls itself for the members of a list. Lists
    // are drawn only at depths 0 to 2, which ends the recursion at three nested lists. Larger
    // counts or depths make longer messages, and these still have to fit the 1500-byte buffers of
    // the round trip.
    std::string parameters(int depth)
    {
        std::string xml;
        const int count = pick(0, 3);
        for (int i = 0; i < count; ++i) {
            // The counter is not reset between calls, so names stay unique across the request and
            // the response. values() keys its objects by name and would lose a value to a
            // duplicate.
            const std::string name = "p" + std::to_string(names_++);
            // The number is cast to parameter_type_t: 8 is raw and 9 is list, an order that the
            // ParameterNames test pins.
            const int type = pick(0, depth < 3 ? 9 : 8);
            // A list needs its own element, because a parameter element with type='list' is
            // refused.
            if (type == 9)
                xml += "<list name='" + name + "'>" + parameters(depth + 1) + "</list>";
            else
                xml += parameter(name, parameterTypeToString(static_cast<parameter_type_t>(type)),
                                 type == 8 && pick(0, 1) ? "representation='hex'" : "");
        }
        return xml;
    }

    // Follows the parsed model, not the XML, and gives a value to every parameter, since a JSON
    // document that lacks one is refused. Lists come back here through value() for each group.
    Json::Value values(const ParameterContainer& container)
    {
        Json::Value object(Json::objectValue);
        for (const auto& p : container.parameters_)
            object[p->name_] = value(*p);
        return object;
    }

private:
    // Both ends are included, so pick(0, 3) can give four different results.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    Json::Value value(const ParameterModel& p)
    {
        switch (p.type_) {
        case PT_LIST: {
            Json::Value array(Json::arrayValue);
            // The draw happens once, in the initializer, and gives zero to two groups; zero covers
            // the empty list.
            for (int i = pick(0, 2); i > 0; --i)
                array.append(values(*p.members_));
            return array;
        }
        case PT_RAW: {
            std::string bytes;
            // Bytes stay at or below 127 because the JSON writer replaces those that are not
            // UTF-8, which would hide a difference between the two sides. Only hex values may
            // contain zero bytes.
            for (int i = pick(0, 6); i > 0; --i)
                bytes.push_back(static_cast<char>(pick(p.representation_ == PR_HEX ? 0 : 1, 127)));
            if (p.representation_ != PR_HEX)
                return bytes;
            static const char digits[] = "0123456789abcdef";
            std::string hex;
            // Two lower-case digits for each byte, high half first: 10 becomes 0a. The length is
            // thus even, as the hex form requires.
            for (unsigned char b : bytes)
                hex += {digits[b >> 4], digits[b & 15]};
            return hex;
        }
        // Whole numbers that are not negative survive the integer form on the wire: a fraction
        // would be cut, and a negative value would be read back as a large positive one. A float
        // holds integers exactly up to 16,777,216, well above this limit.
        case PT_FLOAT:
        case PT_DOUBLE:
            return pick(0, 1000000);
        // The range of the narrowest signed type, int8, serves all three, so that no value wraps.
        case PT_INT8:
        case PT_INT16:
        case PT_INT32:
            return pick(-128, 127);
        default:
            return pick(0, 255);
        }
    }

    std::mt19937 random_;
    int names_ = 0;
};

TEST(RpcWire, RandomModelsRoundTrip)
{
    // The messages carry the seed, which is enough to rebuild a failing case.
    for (unsigned seed = 1; seed <= 200; ++seed) {
        RandomModel random(seed);
        const std::string request = random.parameters(0);
        const std::string response = random.parameters(0);
        QueryModelPtr model = rpcModel(request, response);
        ASSERT_TRUE(model) << seed;

        Json::Value document(Json::objectValue);
        document["request"] = random.values(*model->request_);
        QueryInstance sent(model);
        int event = 0;
        std::string error;
        ASSERT_TRUE(sent.parse(document, event, error)) << seed << " " << error;
        OBufferOwner out(1500);
        ASSERT_TRUE(sent.request().encode(&out, event, error)) << seed;
        // Plays the device: it shares only the model and the bytes with the sender.
        QueryInstance received(model);
        IBuffer requestIn(out);
        ASSERT_TRUE(received.request().decode(&requestIn)) << seed;
        EXPECT_EQ(received.request().toJSON(), sent.request().toJSON()) << seed;

        // The response parser takes the bare object, whereas parse() on the instance expects it
        // under the request key.
        ASSERT_TRUE(received.response().parse(random.values(*model->response_), event, error)) << seed;
        OBufferOwner answer(1500);
        ASSERT_TRUE(received.response().encode(&answer, event, error)) << seed;
        // A third instance, because received already holds the response values and could not show
        // that they came from the bytes.
        QueryInstance decoded(model);
        IBuffer responseIn(answer);
        ASSERT_TRUE(decoded.response().decode(&responseIn)) << seed;
        EXPECT_EQ(decoded.response().toJSON(), received.response().toJSON()) << seed;
    }
}

TEST(RpcWire, RequestIdMustMatchOnTheDeviceSide)
{
    // The model has no parameters, so the id alone decides whether decoding succeeds. The model's
    // id is 2: the first message carries 3, the second ends after three of the four bytes.
    QueryModelPtr model = rpcModel("", "");
    QueryInstance instance(model);
    const Bytes wrongId = {0, 0, 0, 3};
    IBuffer wrong(wrongId);
    EXPECT_FALSE(instance.request().decode(&wrong));
    const Bytes cut = {0, 0, 2};
    IBuffer shortId(cut);
    EXPECT_FALSE(instance.request().decode(&shortId));
}

} // namespace
} // namespace zarvo
