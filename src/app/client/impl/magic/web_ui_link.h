// Where the web UI lets a browser go: the schemes that a request may give
// the web UI, and the links that the web UI writes into its pages, read as a
// browser reads them.
#pragma once

#include <string>

namespace zarvo {

// Whether a request's scheme may become the web UI's, which every link that
// the web UI builds afterwards carries: an RFC 3986 scheme, but none whose
// URLs a browser runs as script, that carry their own content or that reach
// the browser's own or local resources (javascript, vbscript, data, blob,
// file, filesystem and about, in any case).
bool isWebUiScheme(const std::string& scheme);

enum class LinkReach
{
    // a reference relative to the page, or a URL of the web UI's scheme
    WebUi,
    // those, and http and https URLs
    WebUiOrWeb
};

// Whether a browser that follows url from a page of the web UI stays within
// reach. A relative reference may not name another host ("//host" or
// "/\host"). The scheme is read as a browser reads it: spaces and control
// characters stripped from the start, tab, CR and LF dropped anywhere, any
// case; a colon before any "/", "\", "?" or "#" that follows no scheme makes
// the URL unreadable, and refused.
bool isLinkWithin(const std::string& url, const std::string& webUiScheme, LinkReach reach);

} // namespace zarvo
