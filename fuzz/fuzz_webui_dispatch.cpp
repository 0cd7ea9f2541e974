// Fetches web-UI URLs built from arbitrary bytes through the C API: the
// request entry, the real command registry, a session and the default skin.
// Every value the input hands in (but a skin file's name) carries a marker
// of a quote, an apostrophe and a tag. Findings: a page that shows any part
// of the marker raw (a request writes markup into it); a page with a link
// (href, src, action or refresh) that a browser would run or that carries its
// own content; a JSONP answer whose callback is no identifier path, or in
// whose JSON the marker's quote stands unescaped.
//
// Input: the first byte chooses the URL's form, GET or POST, and whether the
// path line is the whole URL; the first line after it is the path, every
// further line a "name=value" parameter.
#include "app/client/api/zarvo_client_api.h"
#include "base/configuration.h"
#include "util/http_utils.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;

// "'<zq> once decoded.
const std::string kEncodedMarker = "%22%27%3Czq%3E";
const std::string kRawMarker = "\"'<zq>";
// Raw pieces of the marker: a quote that could end an attribute, a tag.
const char* const kRawPieces[] = {"\"'", "<zq", "zq>"};

// No discovery broadcasts from the host's own network.
const char kConfiguration[] = "disableLocalDiscovery=1\n"
                              "logSetting=*.none\n";

// Schemes that a browser runs, or whose URLs carry their own content or reach
// the browser's own or local resources.
const char* const kScriptSchemes[] = {"javascript", "vbscript", "data", "blob", "file", "filesystem", "about"};

enum UrlForm
{
    // zarvo://self/<path>
    SELF,
    // a scheme of the input's path line followed by the marker
    SCHEME,
    // http://<marker>:8081/zarvo/hosted_plugin/<path>
    HOSTED,
    FORMS
};

struct Client
{
    Client()
    {
        dataDir = (fs::temp_directory_path() / ("zarvo-fuzz-webui-" + std::to_string(getpid()))).string();
        fs::remove_all(dataDir);
        fs::create_directories(dataDir + "/config");
        if (zarvoStartup(dataDir.c_str()) != ZARVO_OK || zarvoOpenSessionBare(&session) != ZARVO_OK) {
            std::cerr << "the client did not start" << std::endl;
            std::abort();
        }
        const std::string name = zarvo::Configuration::defaultConfigFileName();
        std::ofstream(dataDir + "/config/" + name) << kConfiguration;
        zarvo::Configuration::instance->readConfigFile(dataDir + "/config", true, name);
    }
    ~Client()
    {
        zarvoShutdown();
        boost::system::error_code ignored;
        fs::remove_all(dataDir, ignored);
    }

    std::string dataDir;
    zarvo_opaque_handle session = nullptr;
};

struct Request
{
    std::string url;
    std::string form;
    bool post = false;
};

Request requestOf(const uint8_t* data, size_t size)
{
    Request request;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::istringstream lines(text);
    std::string path;
    std::getline(lines, path);
    std::string line;
    std::string query;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        const std::string name = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        // "name" picks the skin file of /show_template and /show_image: with
        // the marker it would name none.
        const std::string marker = name == "name" ? "" : kEncodedMarker;
        query += (query.empty() ? "" : "&") + HttpUtils::urlencode(name) + "=" + HttpUtils::urlencode(value) + marker;
    }
    const int form = data[0] % FORMS;
    request.post = (data[0] / FORMS) % 2 == 1;
    const bool wholeUrl = (data[0] / FORMS / 2) % 2 == 1;
    switch (wholeUrl ? -1 : form) {
    case -1:
        request.url = path;
        break;
    case SELF:
        request.url = "zarvo://self/" + path;
        break;
    case SCHEME:
        request.url = path + kRawMarker + "://self/about";
        break;
    default:
        request.url = "http://" + kRawMarker + ":8081/zarvo/hosted_plugin/" + path;
        break;
    }
    if (request.post)
        request.form = query;
    else if (!query.empty())
        request.url += "?" + query;
    return request;
}

// A page of the skin: markup from its first byte (JSONP answers begin with
// their callback and carry JSON).
bool isPage(const std::string& document)
{
    const size_t first = document.find_first_not_of(" \t\r\n");
    return first != std::string::npos && document[first] == '<';
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An attribute value as a browser hands it on: character references decoded
// (those that the skin's escaping writes, numeric ones, and the named ones
// that spell the characters of a scheme's end).
std::string decodedAttribute(const std::string& value)
{
    static const std::pair<const char*, char> named[] = {{"amp", '&'},   {"lt", '<'},      {"gt", '>'},
                                                         {"quot", '"'},  {"apos", '\''},   {"colon", ':'},
                                                         {"tab", '\t'},  {"newline", '\n'}};
    std::string decoded;
    for (size_t i = 0; i < value.size(); ++i) {
        const size_t end = value[i] == '&' ? value.find(';', i) : std::string::npos;
        if (end == std::string::npos || end - i > 12) {
            decoded += value[i];
            continue;
        }
        const std::string name = lowerCase(value.substr(i + 1, end - i - 1));
        char c = 0;
        if (name.size() > 1 && name[0] == '#')
            c = static_cast<char>(name[1] == 'x' ? std::strtol(name.c_str() + 2, nullptr, 16)
                                                 : std::strtol(name.c_str() + 1, nullptr, 10));
        for (const auto& entry : named)
            c = name == entry.first ? entry.second : c;
        if (c == 0) {
            decoded += value[i];
            continue;
        }
        decoded += c;
        i = end;
    }
    return decoded;
}

// Whether a browser reads a script or content scheme in a link: spaces and
// controls stripped from its start, tab, CR and LF dropped anywhere, any case.
bool hasScriptScheme(const std::string& link)
{
    std::string read;
    for (const char c : decodedAttribute(link)) {
        if ((read.empty() && static_cast<unsigned char>(c) <= 0x20) || c == '\t' || c == '\r' || c == '\n')
            continue;
        read += c;
    }
    read = lowerCase(read);
    for (const char* scheme : kScriptSchemes) {
        if (read.compare(0, std::strlen(scheme), scheme) == 0 && read.size() > std::strlen(scheme) &&
            read[std::strlen(scheme)] == ':')
            return true;
    }
    return false;
}

// The value of the attribute whose name ends before at: quoted, or up to a
// blank or the tag's end.
std::string attributeValue(const std::string& page, size_t at)
{
    const char quote = at < page.size() && (page[at] == '"' || page[at] == '\'') ? page[at] : 0;
    const size_t start = at + (quote ? 1 : 0);
    const size_t end = page.find_first_of(quote ? std::string(1, quote) : std::string(" \t\r\n>"), start);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Occurrences of name (lower case, with its "=") as an attribute of a tag.
std::vector<size_t> attributesNamed(const std::string& lowerPage, const std::string& name)
{
    std::vector<size_t> values;
    for (size_t at = lowerPage.find(name); at != std::string::npos; at = lowerPage.find(name, at + 1)) {
        const bool afterBlank = at > 0 && std::isspace(static_cast<unsigned char>(lowerPage[at - 1]));
        const size_t tagSide = lowerPage.find_last_of("<>", at);
        if (afterBlank && tagSide != std::string::npos && lowerPage[tagSide] == '<')
            values.push_back(at + name.size());
    }
    return values;
}

// The values of every href, src and action attribute and the URL of every
// refresh (a content attribute's part after "url="), as written.
std::vector<std::string> linksOf(const std::string& page)
{
    const std::string lower = lowerCase(page);
    std::vector<std::string> links;
    for (const char* name : {"href=", "src=", "action="}) {
        for (const size_t at : attributesNamed(lower, name))
            links.push_back(attributeValue(page, at));
    }
    for (const size_t at : attributesNamed(lower, "content=")) {
        const std::string content = attributeValue(page, at);
        const size_t url = lowerCase(content).find("url=");
        if (url == std::string::npos)
            continue;
        // A browser takes the URL without the quotes that it may stand in.
        const size_t start = content.find_first_not_of("'\" ", url + 4);
        links.push_back(start == std::string::npos ? "" : content.substr(start));
    }
    return links;
}

// A script identifier path such as "a.b_1.$c", as the JSONP callbacks are.
bool isIdentifierPath(const std::string& text)
{
    bool segmentStart = true;
    for (const char c : text) {
        const bool letter = std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$';
        const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (c == '.' && !segmentStart) {
            segmentStart = true;
            continue;
        }
        if (!(letter || (digit && !segmentStart)))
            return false;
        segmentStart = false;
    }
    return !segmentStart || text.empty();
}

// The marker's quote with no escaping backslash before it: a request's value
// left its JSON string.
bool hasUnescapedMarker(const std::string& json)
{
    for (size_t at = json.find(kRawMarker); at != std::string::npos; at = json.find(kRawMarker, at + 1)) {
        size_t backslashes = 0;
        while (backslashes < at && json[at - backslashes - 1] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return true;
    }
    return false;
}

void report(const std::string& finding, const Request& request, const std::string& document)
{
    std::cerr << finding << " for " << request.url << " [" << request.form << "]:\n" << document << std::endl;
    std::abort();
}

void checkPage(const std::string& document, const Request& request)
{
    for (const char* piece : kRawPieces) {
        if (document.find(piece) != std::string::npos)
            report(std::string("request bytes reached the page raw (") + piece + ")", request, document);
    }
    for (const std::string& link : linksOf(document)) {
        if (hasScriptScheme(link))
            report("a link runs script or carries content (" + link + ")", request, document);
    }
}

// A JSONP answer: a callback, then "(" and a JSON object.
void checkJsonp(const std::string& document, const Request& request)
{
    const size_t open = document.find("({");
    if (open == std::string::npos)
        return;
    if (!isIdentifierPath(document.substr(0, open)))
        report("a JSONP callback is no identifier path", request, document);
    if (hasUnescapedMarker(document))
        report("request bytes left a JSON string", request, document);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Client client;
    if (size < 1)
        return 0;
    const Request request = requestOf(data, size);
    char* result = nullptr;
    uint64_t length = 0;
    char* mimeType = nullptr;
    const zarvo_status status =
        request.post ? zarvoSubmitPostData(client.session, request.url.c_str(), request.form.data(),
                                           request.form.size(), "application/x-www-form-urlencoded", &result,
                                           &length, &mimeType)
                     : zarvoFetchUrl(client.session, request.url.c_str(), &result, &length, &mimeType);
    const std::string document = status == ZARVO_OK && result ? std::string(result, length) : "";
    const std::string type = status == ZARVO_OK && mimeType ? mimeType : "";
    zarvoFree(result);
    zarvoFree(mimeType);
    if (isPage(document))
        checkPage(document, request);
    else if (type.compare(0, 6, "image/") != 0 && !document.empty() && document.front() != '{' &&
             document.front() != '[')
        checkJsonp(document, request);
    return 0;
}
