#include "app/client/impl/magic/web_ui_link.h"

#include "base/log.h"
#include "util/http_utils.h"

#include <algorithm>
#include <iterator>

namespace zarvo {

namespace {

const char* const scriptOrContentSchemes[] = {"javascript", "vbscript", "data", "blob", "file", "filesystem", "about"};
const char* const webSchemes[] = {"http", "https"};

template <size_t N>
bool isOneOf(const std::string& lowerCaseScheme, const char* const (&schemes)[N])
{
    return std::any_of(std::begin(schemes), std::end(schemes),
                       [&lowerCaseScheme](const char* scheme) { return lowerCaseScheme == scheme; });
}

// What a browser's URL parser starts from (WHATWG URL Standard, basic URL
// parser): C0 controls and spaces stripped from the start, and tab, CR and
// LF removed wherever they are.
std::string asBrowserReadsIt(const std::string& url)
{
    size_t start = 0;
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20)
        ++start;
    std::string read;
    read.reserve(url.size() - start);
    for (size_t i = start; i < url.size(); ++i) {
        if (url[i] != '\t' && url[i] != '\r' && url[i] != '\n')
            read += url[i];
    }
    return read;
}

// Browsers take "\" for "/" in http and https URLs.
bool isSlash(char c) { return c == '/' || c == '\\'; }

} // namespace

bool isWebUiScheme(const std::string& scheme)
{
    return HttpUtils::isScheme(scheme) && !isOneOf(to_lowercase(scheme), scriptOrContentSchemes);
}

bool isLinkWithin(const std::string& url, const std::string& webUiScheme, LinkReach reach)
{
    const std::string read = asBrowserReadsIt(url);
    const size_t schemeEnd = read.find_first_of(":/\\?#");
    if (schemeEnd == std::string::npos || read[schemeEnd] != ':')
        return !(read.size() >= 2 && isSlash(read[0]) && isSlash(read[1]));
    const std::string scheme = to_lowercase(read.substr(0, schemeEnd));
    if (!isWebUiScheme(scheme))
        return false;
    if (scheme == to_lowercase(webUiScheme))
        return true;
    return reach == LinkReach::WebUiOrWeb && isOneOf(scheme, webSchemes);
}

} // namespace zarvo
