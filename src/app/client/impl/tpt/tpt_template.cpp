/*
 * Runs a template file through the TPT parser and puts either the full page or an error page into
 * the caller's string. A missing file and parser errors both end in templateError, which builds
 * the page and logs it. That function inserts its message as markup, so whoever calls it must
 * escape the text parts first.
 */
#include "app/client/impl/tpt/tpt_template.h"

#include "base/configuration.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/util.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// "pages/form.tpt" gives "pages". A bare "form.tpt" has no parent, so it gives ".", the working
// directory.
std::string templateDirectory(const std::string& path)
{
    const std::string directory = boost::filesystem::path(path).parent_path().string();
    return directory.empty() ? "." : directory;
}

// Uses the overload that reports through an error code instead of throwing: a path that can't be
// examined counts as missing. A directory counts as existing.
bool entryExists(const boost::filesystem::path& path)
{
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    return !error && boost::filesystem::exists(status);
}

} // namespace

std::string defaultMagicPrefix()
{
    return Configuration::instance->protocolPrefix() + Configuration::instance->magicHostName(false);
}

void TptTemplate::render(const TPT::Symbols& symbols, std::string& output, const std::string& includePath) const
{
    if (!entryExists(path_)) {
        templateError("Could not find template: " + htmlEscape(path_), output);
        return;
    }
    TPT::Parser parser(path_, symbols);
    if (!includePath.empty())
        parser.addincludepath(includePath);
    const std::string directory = templateDirectory(path_);
    parser.addincludepath(directory);
    // For "ui/pages/form.tpt" this is "ui/static".
    const boost::filesystem::path staticDirectory = boost::filesystem::path(directory).parent_path() / "static";
    if (entryExists(staticDirectory))
        parser.addincludepath(staticDirectory.string());
    ZLOG_DEBUG << "Rendering TPT document: " << path_ << ", include path: [" << includePath << "], [" << directory
               << "]";
    // Rendering goes to a stream of its own, so text produced before an error never reaches the
    // caller. run returns true when there were errors.
    std::ostringstream rendered;
    if (parser.run(rendered))
        dumpTptErrors(parser, output);
    else
        output = rendered.str();
}

// Code 7 with details "a&b" ends the address in "error_code=7&details=a%26b"; unencoded, the "&"
// would start a new parameter.
std::string TptTemplate::supportLink(int code, const std::string& details)
{
    return "<a href=\"" + htmlEscape(defaultMagicPrefix()) + "/prompt_submit_report?error_code=" +
           std::to_string(code) + "&details=" + HttpUtils::urlencode(details) + "\">Support</a>";
}

// Replaces whatever output held. The message isn't escaped here because dumpTptErrors passes a
// list with tags in it.
void TptTemplate::templateError(const std::string& message, std::string& output)
{
    // Back is the start page: a link that runs script would need script
    // allowed in the web UI's pages.
    output = "<html><body><h1>An error occurred</h1><p>" + message +
             "</p><p>Please contact your device vendor for support and report this error. "
             "<a href=\"" + htmlEscape(defaultMagicPrefix()) + startPagePath + "\">Go back</a> or "
             "<a href=\"zarvo://self/discover\">check for local devices</a>.";
    ZLOG_ERROR << "Template error: " << message << " - document was:\n" << output;
}

// Meant for a parser that has already run. When it returns no error list, the page carries only
// the heading sentence with the template's path.
void TptTemplate::dumpTptErrors(const TPT::Parser& parser, std::string& output) const
{
    // The errors quote the template, which may come from a device's driver.
    std::string message = "Error(s) when patching template " + htmlEscape(path_);
    std::vector<std::string> errors;
    if (parser.geterrorlist(errors)) {
        message += ": <p><ul>\n";
        for (const std::string& error : errors) {
            message += "<li>" + htmlEscape(error) + "</li>\n";
            ZLOG_ERROR << "Error when patching TPT template: " << error;
        }
        message += "</ul></p>";
    }
    templateError(message, output);
}

void TptTemplate::debugDumpTemplate(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        ZLOG_ERROR << "Could not open template " << path;
        ZLOG_ERROR << "File error - " << path << ": " << std::strerror(errno);
        return;
    }
    ZLOG_DEBUG << "===== Dumping template " << path << ":";
    // fgets fills at most 1023 characters and the closing zero, so a longer template line is
    // logged in several pieces.
    char line[1024];
    while (std::fgets(line, sizeof(line), file))
        ZLOG_DEBUG << line;
    // fgets returns null both at the end of the file and on a read error; only ferror tells them
    // apart.
    if (std::ferror(file))
        ZLOG_ERROR << "An error occurred when reading template data: " << path << ": " << std::strerror(errno);
    std::fclose(file);
    ZLOG_DEBUG << "===== (end of template dump)";
}

} // namespace zarvo
