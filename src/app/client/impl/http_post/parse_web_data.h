// ParseWebData: turns a form body (URL-encoded, multipart or plain text) into
// named fields, chosen by the body's MIME type. Parsers never throw and never
// read outside the body they are given.
#pragma once

#include <list>
#include <map>
#include <string>

namespace ParseWebData {

typedef std::map<std::string, std::string> StringMap;

// One parsed field: its value (for a multipart part, the part's content) and,
// for multipart parts, the part's headers and Content-Disposition parameters.
struct WebData
{
    std::string value;
    StringMap attributes;
};

// Field name to field; the first field of a name is the one kept.
typedef std::map<std::string, WebData> WebDataMap;

typedef bool (*ParserFunction)(const std::string& body, const StringMap& contentTypeAttributes,
                               WebDataMap& result);

// Parses a body by its MIME type; false for a content type without parser.
bool parse_post_data(const std::string& body, const std::string& mimeType, WebDataMap& result);
// Parses a query text as a URL-encoded form; always true.
bool parse_get_data(const std::string& query, WebDataMap& result);

bool parse_url_encoded_data(const std::string& body, const StringMap& contentTypeAttributes,
                            WebDataMap& result);
bool parse_plain_text_data(const std::string& body, const StringMap& contentTypeAttributes,
                           WebDataMap& result);
// The parser of content types without one: false.
bool parse_default(const std::string& body, const StringMap& contentTypeAttributes,
                   WebDataMap& result);

// Exact content type to parser, built once.
const std::map<std::string, ParserFunction>& get_parsers_map();

// Reads "k1=v1<item>k2=v2" into a map; a key keeps its first value.
StringMap map_pairs(const std::string& text, const std::string& itemSeparator,
                    const std::string& pairSeparator);
// The pieces of a text between occurrences of a (non-empty) separator.
std::list<std::string> split(const std::string& text, const std::string& separator,
                             bool keepEmpty);

namespace map_pairs_helper {

// Adds one "key<separator>value" item to the target map unless the key is there.
struct ParsePairsFunc
{
    ParsePairsFunc(const std::string& pairSeparator, StringMap& target);
    void operator()(const std::string& item) const;

    const std::string& pairSeparator_;
    StringMap& target_;
};

} // namespace map_pairs_helper

namespace ParseMultipartFormData {

// False without a "boundary" attribute; true otherwise.
bool parse_data(const std::string& body, const StringMap& contentTypeAttributes,
                WebDataMap& result);
// Drops the piece after the closing delimiter and trims one CR LF at each end
// of every other piece.
void sanitize_parts(std::list<std::string>& parts);

// Parses one part (headers, empty line, content) into the result map.
struct ParseData
{
    explicit ParseData(WebDataMap& result);
    void operator()(std::string part) const;

    WebDataMap& result_;
};

} // namespace ParseMultipartFormData

} // namespace ParseWebData
