// Renders one template file of the web UI, of an HTML device driver or of an
// error page into a text: the rendered page, or an error page that lists the
// template's errors, never a partial rendering.
#pragma once

#include "tpt/parser.h"
#include "tpt/symbols.h"

#include <string>

namespace zarvo {

// The web UI's address prefix for a text that is not a URL: the configured URL
// scheme, "://" and the web UI's host name. The web UI's own prefix falls back
// on this, so that both always agree.
std::string defaultMagicPrefix();
// The web UI's start page below its prefix: the discover page.
constexpr char startPagePath[] = "/discover";

class TptTemplate
{
public:
    explicit TptTemplate(const std::string& path) : path_(path) {}

    // The include path, when not empty, is searched before the template's own
    // directory and its sibling "static".
    void render(const TPT::Symbols& symbols, std::string& output, const std::string& includePath) const;

    // The "Support" link of error pages; the details are percent-encoded, as
    // they come from request URLs and device answers.
    static std::string supportLink(int code, const std::string& details);
    static void templateError(const std::string& message, std::string& output);
    void dumpTptErrors(const TPT::Parser& parser, std::string& output) const;
    // Writes the template's lines to the debug log.
    static void debugDumpTemplate(const std::string& path);

private:
    std::string path_;
};

} // namespace zarvo
