/*
 * Turns the body of a web form post, or a query string, into a map from field names to values with
 * their attributes. parse_post_data splits the content type into attributes, picks a parser by the
 * type and gives it the body and those attributes. The two text formats are cut into items and
 * then into name and value by map_pairs, which the multipart parser also uses for the headers of
 * its parts. Parsers add to the caller's map without clearing it.
 */
#include "app/client/impl/http_post/parse_web_data.h"

#include "util/util.h"

#include <algorithm>

namespace ParseWebData {

namespace {

const char kCrLf[] = "\r\n";

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size check comes first, because the unsigned subtraction would wrap round for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool parsePairsInto(const std::string& body, const std::string& itemSeparator,
                    WebDataMap& result)
{
    for (const auto& pair : map_pairs(body, itemSeparator, "="))
        result.emplace(pair.first, WebData{pair.second, StringMap()});
    return true;
}

} // namespace

std::list<std::string> split(const std::string& text, const std::string& separator,
                             bool keepEmpty)
{
    std::list<std::string> pieces;
    // An empty separator would be found at every start without moving it on, and the loop below
    // would not end.
    if (separator.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    while (true) {
        const size_t found = text.find(separator, start);
        const size_t end = found == std::string::npos ? text.size() : found;
        // With "&" as separator, "a&&b" gives "a" and "b", or "a", "" and "b" with keepEmpty. An
        // empty text gives one empty piece with keepEmpty and none without.
        if (keepEmpty || end > start)
            pieces.push_back(text.substr(start, end - start));
        if (found == std::string::npos)
            return pieces;
        start = found + separator.size();
    }
}

namespace map_pairs_helper {

ParsePairsFunc::ParsePairsFunc(const std::string& pairSeparator, StringMap& target)
    : pairSeparator_(pairSeparator), target_(target)
{
}

void ParsePairsFunc::operator()(const std::string& item) const
{
    // Empty pieces are kept so that there is at least one to read as the key. An item without the
    // separator becomes a key with an empty value.
    const std::list<std::string> pieces = split(item, pairSeparator_, true);
    auto piece = pieces.begin();
    const std::string key = *piece++;
    const std::string value = piece == pieces.end() ? std::string() : *piece;
    // emplace does not overwrite, so the first of several equal keys wins.
    target_.emplace(key, value);
}

} // namespace map_pairs_helper

StringMap map_pairs(const std::string& text, const std::string& itemSeparator,
                    const std::string& pairSeparator)
{
    StringMap pairs;
    const std::list<std::string> items = split(text, itemSeparator, false);
    // for_each works on a copy of the functor; the results still reach pairs because the functor
    // holds a reference to it.
    std::for_each(items.begin(), items.end(), map_pairs_helper::ParsePairsFunc(pairSeparator, pairs));
    return pairs;
}

bool parse_url_encoded_data(const std::string& body, const StringMap&, WebDataMap& result)
{
    return parsePairsInto(body, "&", result);
}

bool parse_plain_text_data(const std::string& body, const StringMap&, WebDataMap& result)
{
    return parsePairsInto(body, kCrLf, result);
}

bool parse_default(const std::string&, const StringMap&, WebDataMap&)
{
    return false;
}

bool parse_get_data(const std::string& query, WebDataMap& result)
{
    return parsePairsInto(query, "&", result);
}

const std::map<std::string, ParserFunction>& get_parsers_map()
{
    // Built on the first call and shared from then on. A new content type needs an entry here,
    // with a parser of the same signature.
    static const std::map<std::string, ParserFunction> parsers = {
        {"multipart/form-data", &ParseMultipartFormData::parse_data},
        {"application/x-www-form-urlencoded", &parse_url_encoded_data},
        {"text/plain", &parse_plain_text_data},
    };
    return parsers;
}

bool parse_post_data(const std::string& body, const std::string& mimeType, WebDataMap& result)
{
    // The prefix makes the bare type look like one more attribute: "multipart/form-data;
    // boundary=XYZ" becomes content-type with "multipart/form-data" and boundary with "XYZ".
    const StringMap attributes = map_pairs("content-type=" + mimeType, "; ", "=");
    const auto contentType = attributes.find("content-type");
    const auto& parsers = get_parsers_map();
    const auto parser =
        contentType == attributes.end() ? parsers.end() : parsers.find(contentType->second);
    // An unknown type goes to parse_default, which fails and leaves result as it was.
    const ParserFunction parse = parser == parsers.end() ? &parse_default : parser->second;
    return parse(body, attributes, result);
}

namespace ParseMultipartFormData {

bool parse_data(const std::string& body, const StringMap& contentTypeAttributes,
                WebDataMap& result)
{
    const auto boundary = contentTypeAttributes.find("boundary");
    if (boundary == contentTypeAttributes.end())
        return false;
    // With boundary XYZ the text is cut at each "--XYZ". The empty piece before the first
    // delimiter is dropped, and each part keeps the line breaks next to its delimiters until
    // sanitize_parts removes them.
    std::list<std::string> parts = split(body, "--" + boundary->second, false);
    sanitize_parts(parts);
    std::for_each(parts.begin(), parts.end(), ParseData(result));
    return true;
}

void sanitize_parts(std::list<std::string>& parts)
{
    for (auto part = parts.begin(); part != parts.end();) {
        // What follows the closing delimiter "--<boundary>--".
        if (startsWith(*part, std::string("--") + kCrLf)) {
            // erase returns the next part, so the loop goes on without the increment below.
            part = parts.erase(part);
            continue;
        }
        if (startsWith(*part, kCrLf))
            part->erase(0, 2);
        // This line break belongs to the delimiter after it, not to the content. Only one is
        // removed, so content that ends in a line break of its own keeps it.
        if (endsWith(*part, kCrLf))
            part->erase(part->size() - 2);
        ++part;
    }
}

ParseData::ParseData(WebDataMap& result) : result_(result) {}

void ParseData::operator()(std::string part) const
{
    std::string headerBlock;
    // Stays at the end of the part when no blank line follows the headers, which makes the content
    // empty.
    size_t contentStart = part.size();
    size_t lineStart = 0;
    while (lineStart < part.size()) {
        const size_t lineFeed = part.find('\n', lineStart);
        const size_t lineEnd = lineFeed == std::string::npos ? part.size() : lineFeed;
        std::string line = part.substr(lineStart, lineEnd - lineStart);
        // Lines may end in CR LF or in LF alone; without this a blank line ending in CR LF would
        // not count as empty.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lineStart = lineFeed == std::string::npos ? part.size() : lineFeed + 1;
        if (line.empty()) {
            // Content starts right after the blank line: in "A: b\r\n\r\nxy" that is offset 8, at
            // "xy".
            contentStart = lineStart;
            break;
        }
        headerBlock += line + "\n";
    }

    StringMap attributes = map_pairs(headerBlock, "\n", ": ");
    const auto disposition = attributes.find("Content-Disposition");
    if (disposition != attributes.end()) {
        // The same prefix trick as in parse_post_data: form-data; name="f" gives type and name as
        // separate parameters. They must be read out before the header itself is erased.
        const StringMap parameters = map_pairs("type=" + disposition->second, "; ", "=");
        attributes.erase(disposition);
        // insert keeps an existing entry, so a header of the part wins over a parameter with the
        // same name.
        attributes.insert(parameters.begin(), parameters.end());
    }
    // Runs after the merge, so that quoted parameters such as name are covered too.
    for (auto& attribute : attributes)
        attribute.second = zarvo::strip(attribute.second, "\"");

    // A part without a name gets an empty one, here and in its attributes, and is still stored.
    const std::string name = attributes["name"];
    result_.emplace(name, WebData{part.substr(contentStart), attributes});
}

} // namespace ParseMultipartFormData

} // namespace ParseWebData
