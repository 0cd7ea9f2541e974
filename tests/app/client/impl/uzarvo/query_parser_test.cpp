// Request values from URL query strings and JSON documents: accepted values,
// the refusals with their event codes and texts, and the text forms.
#include "app/client/impl/uzarvo/query_parser.h"

#include "rpc_model_fixture.h"
#include "util/event.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvo {
namespace {

// The first request value's text form, or the event code and text.
std::string outcome(const QueryModelPtr& model, const std::string& query,
                    const QueryParser::NamedValues& values = {})
{
    // Folds success and failure into one string, so a table row needs a single expected text. A
    // refusal gives the event code, a space and the error text.
    int event = 0;
    std::string error;
    QueryInstancePtr instance = QueryParser().parse(query, values, model, event, error);
    if (!instance)
        return std::to_string(event) + " " + error;
    // Only the first value is shown, so a model with several parameters is not fully checked
    // through this function. A request without parameters has no first element and gives the word
    // empty.
    const auto& request = instance->request().values();
    return request.empty() ? "empty" : request[0]->toString();
}

// Fixes the parameter name to v; extra holds further XML attributes, such as a default or the hex
// representation.
std::string one(const std::string& type, const std::string& query, const std::string& extra = "")
{
    return outcome(rpcModel(parameter("v", type, extra), ""), query);
}

// The JSON document {"request":{"v": value}}, URL-encoded as far as needed.
std::string jsonQuery(const std::string& value)
{
    std::string text = "{\"request\":{\"v\":" + value + "}}";
    std::string encoded;
    // A bare & would end the json value and a bare + would be read as a space. A percent sign is
    // passed on as it is, so a value that contains one is decoded by the parser.
    for (char c : text)
        encoded += c == '&' ? std::string("%26") : c == '+' ? std::string("%2B") : std::string(1, c);
    return "json=" + encoded;
}

TEST(QueryParser, ValuesFromUrlText)
{
    // Text from a URL is percent-decoded first and must then be a number in full and in range:
    // %2012 becomes a blank and 12 and is refused, as is 256 for uint8. Floats print with nine
    // significant digits and doubles with 17, hence 0.100000001. A default applies when other
    // parameters are given but not when the query is empty. A raw value of 65,536 bytes is one
    // more than a two-byte length can hold.
    struct Case
    {
        const char* type;
        std::string query;
        std::string expected;
        std::string extra = "";
    } cases[] = {
        {"uint8", "v=255", "255"},
        {"uint8", "v=256", "2000029 Could not parse parameter <b>v</b> (=256) as type uint8"},
        {"uint8", "v=-1", "2000029 Could not parse parameter <b>v</b> (=-1) as type uint8"},
        {"int8", "v=-5", "-5"},
        {"int16", "v=%2B12", "12"},
        {"int16", "v=%2012", "2000029 Could not parse parameter <b>v</b> (= 12) as type int16"},
        {"int16", "v=12.0", "2000029 Could not parse parameter <b>v</b> (=12.0) as type int16"},
        {"int16", "v=0xC", "2000029 Could not parse parameter <b>v</b> (=0xC) as type int16"},
        {"int16", "v=", "2000029 Could not parse parameter <b>v</b> (=) as type int16"},
        {"int16", "v=%2B-1", "2000029 Could not parse parameter <b>v</b> (=+-1) as type int16"},
        {"uint32", "v=4294967295", "4294967295"},
        {"int32", "v=-2147483648", "-2147483648"},
        {"int32", "v=2147483648", "2000029 Could not parse parameter <b>v</b> (=2147483648) as type int32"},
        {"float", "v=1e", "2000029 Could not parse parameter <b>v</b> (=1e) as type float"},
        {"float", "v=1e%2B", "2000029 Could not parse parameter <b>v</b> (=1e+) as type float"},
        {"float", "v=0x1p3", "2000029 Could not parse parameter <b>v</b> (=0x1p3) as type float"},
        {"float", "v=INF", "inf"},
        {"float", "v=-Infinity", "-inf"},
        {"float", "v=-nan", "-nan"},
        {"float", "v=nan(1)", "nan"},
        {"float", "v=0.1", "0.100000001"},
        {"float", "v=1.", "1"},
        {"float", "v=1e40", "2000029 Could not parse parameter <b>v</b> (=1e40) as type float"},
        {"double", "v=0.1", "0.10000000000000001"},
        {"double", "v=-2.5e-3", "-0.0025000000000000001"},
        {"raw", "v=0aFF", "0aff", "representation='hex'"},
        {"raw", "v=zz", "00", "representation='hex'"},
        {"raw", "v=-1", "ff", "representation='hex'"},
        {"raw", "v=abc", "2000029 Could not parse parameter <b>v</b> (=abc) as type raw", "representation='hex'"},
        {"raw", "v=a%00b", std::string("a\0b", 3)},
        {"raw", "v=" + std::string(65536, 'x'), "2000029 Could not parse parameter <b>v</b> (=" + std::string(65536, 'x') + ") as type raw"},
        {"uint8", "w=1", "2000030 Missing parameter <b>v</b> for request 'q'"},
        {"uint8", "w=1", "7", "default='7'"},
        {"uint8", "w=1", "2000029 Could not parse default parameter <b>v</b> (=x) as type uint8", "default='x'"},
        {"uint8", "", "2000030 No parameters specified for request <b>'q'</b>, although it requires 1 parameter", "default='7'"},
    };
    // Only the start of the query goes into the message, because one row carries 65,536
    // characters.
    for (const auto& c : cases)
        EXPECT_EQ(one(c.type, c.query, c.extra), c.expected) << c.type << " " << c.query.substr(0, 30);
}

TEST(QueryParser, ValuesFromJson)
{
    // The common start of the refusals for numbers that do not fit 32 bits; the rows add the
    // offending value as the JSON writer prints it.
    const std::string simpleType = "2000063 Could not parse ";
    // JSON numbers are checked against 32 bits and then narrowed, so for uint8 300 becomes 300 -
    // 256 = 44, and for int8 200 becomes -56. Fractions are cut toward zero, -3.9 to -3. A number
    // inside a string follows the strict URL rules instead, so "256" is refused for uint8. A null
    // counts as a missing parameter.
    struct Case
    {
        const char* type;
        std::string value;
        std::string expected;
        std::string extra = "";
    } cases[] = {
        {"uint8", "300", "44"},
        {"uint8", "256", "0"},
        {"int8", "200", "-56"},
        {"uint8", "true", "1"},
        {"int16", "-3.9", "-3"},
        {"uint32", "4294967295", "4294967295"},
        {"uint32", "-1", simpleType + "-1 as a simpletype"},
        {"uint32", "5e9", simpleType + "5000000000.0 as a simpletype"},
        {"int32", "2147483648", simpleType + "2147483648 as a simpletype"},
        {"int32", "-2147483648.0", "-2147483648"},
        {"int32", "-2147483648.5", simpleType + "-2147483648.5 as a simpletype"},
        {"uint8", "null", "2000063 missing parameter v in json input"},
        {"uint8", "[1]", simpleType + "[\n\t1\n] as a simpletype"},
        {"uint8", "\"256\"", "2000029 Could not parse parameter <b>v</b> (=256) as type uint8"},
        {"uint8", "\"12\"", "12"},
        {"double", "1e300", "1.0000000000000001e+300"},
        {"float", "1e300", "inf"},
        {"raw", "\"a\\u0000b\"", std::string("a\0b", 3)},
        {"raw", "5", "2000063 Expected a string type value bot got the value 5"},
        {"raw", "\"abc\"", "2000029 Could not parse parameter <b>v</b> (=abc) as type raw", "representation='hex'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(one(c.type, jsonQuery(c.value), c.extra), c.expected) << c.type << " " << c.value;
}

TEST(QueryParser, JsonDocumentsAndLists)
{
    // A list with one member, so that a group can lack it, carry an extra key, or not be an object
    // at all.
    const std::string list = "<list name='v'>" + parameter("a", "uint8") + "</list>";
    QueryModelPtr model = rpcModel(list, "");
    EXPECT_EQ(outcome(model, jsonQuery("[]")), "[]");
    // The unknown key x is dropped without an error and does not appear in the text form.
    EXPECT_EQ(outcome(model, jsonQuery("[{\"a\":1,\"x\":2}]")), "[\n\t{\n\t\t\"a\" : 1\n\t}\n]");
    EXPECT_EQ(outcome(model, jsonQuery("{\"a\":1}")),
              "2000063 Expected a json value of array type but got the following value {\n\t\"a\" : 1\n}");
    EXPECT_EQ(outcome(model, jsonQuery("\"text\"")),
              "2000063 Expected a json value of array type but got the following value text");
    // The type number in the message is JsonCpp's: 1 is an integer, and the 6 further down is an
    // array.
    EXPECT_EQ(outcome(model, jsonQuery("[5]")),
              "2000063 Expected an object parameter but the parameter has type 1");
    EXPECT_EQ(outcome(model, jsonQuery("[{}]")), "2000063 missing parameter a in json input");
    // The encoded text is an empty array, which has no request key to find.
    EXPECT_EQ(outcome(model, "json=%5B%5D"),
              "2000063 Could not find the key 'request' in the json request");
    EXPECT_EQ(outcome(model, "json={\"request\":[]}"),
              "2000063 Expected \"request\": <json object> but got a value of type: 6");
    // Only the event code and the space after it are compared, eight characters, since the rest is
    // the JSON reader's own wording.
    EXPECT_EQ(outcome(model, "json={").substr(0, 8), "2000063 ");
    // Nesting beyond the reader's stack limit is refused, not followed.
    EXPECT_EQ(outcome(model, "json=" + std::string(100000, '[')).substr(0, 8), "2000063 ");

    QueryModelPtr defaulted = rpcModel(parameter("v", "uint8", "default='7'"), "");
    // A json parameter takes over the whole request: neither v=3 from the same URL nor the default
    // of 7 fills the gap.
    EXPECT_EQ(outcome(defaulted, "v=3&json={\"request\":{}}"),
              "2000063 missing parameter v in json input");
    // Named values passed beside the query count as given parameters, so an empty query is
    // accepted here and 9 wins over the default.
    EXPECT_EQ(outcome(defaulted, "", {{"v", "9"}}), "9");
}

TEST(QueryParser, MissingParameterTextsCountTheParameters)
{
    // The text counts the parameters and uses the plural for two; the table above covers the
    // singular.
    QueryModelPtr two = rpcModel(parameter("a", "uint8") + parameter("b", "uint8"), "");
    EXPECT_EQ(outcome(two, ""),
              "2000030 No parameters specified for request <b>'q'</b>, although it requires 2 parameters");
    // A request that needs no parameters accepts an empty query, so the refusal depends on the
    // model and not on the query alone.
    EXPECT_EQ(outcome(rpcModel("", ""), ""), "empty");
}

} // namespace
} // namespace zarvo
