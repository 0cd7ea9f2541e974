/*
 * Redirects the browser to the stored home page, the skin's default one or the discover page, with
 * the session key appended where allowed. SetHomePageCommand writes the home page file and then
 * calls noteHomePageSetter, which keeps a second file with the same URL if the request had the
 * key. homePageTakesSessionKey later compares the two files.
 */
#include "app/client/impl/magic/commands/show_home_page_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/replace_file.h"
#include "util/file_utils.h"
#include "util/http_utils.h"
#include "util/util.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

const char* const lineBlanks = " \t\r\n";

// Holds the URL that the last "/set_home_page" with the session's key
// stored; missing when the last one came without it. A home page file
// without it, as every earlier version wrote, takes no key.
std::string keyedNotePath(const std::string& homePagePath)
{
    return homePagePath + ".keyed";
}

} // namespace

ShowHomePageCommand::ShowHomePageCommand() : MagicCommand("/show_home_page", "Show home page", "redirect.tpt", false) {}

bool ShowHomePageCommand::execute(MagicContext& context)
{
    std::string url;
    bool takesKey = true;
    // On failure url may hold a bare scheme, which the assignment below replaces; takesKey stays
    // true for the discover page.
    if (!readUrlFromFile(context, url)) {
        ZLOG_TRACE << "No homepage, showing discover page";
        url = context.magicPrefix() + "/discover";
    } else if (!homePageTakesSessionKey(context)) {
        ZLOG_TRACE << "The home page was not set with the session key; it gets none";
        takesKey = false;
    }
    std::string sessionKey;
    if (takesKey && context.params().get("session_key", sessionKey))
        url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("session_key=") + sessionKey;
    context.params().set("url", url, false);
    // The skin's redirect page reads its target as "_url".
    context.redirect(url);
    return true;
}

bool ShowHomePageCommand::findHomePageFile(MagicContext&, std::string& path)
{
    std::string dir;
    if (!Environment::accessInstance()->getZarvoUserDataDir(dir, Configuration::instance->dataDir(false)))
        return false;
    // Filled in before the existence check, so a caller that gets false for a missing file can
    // still create it at this path.
    path = dir + "/homepage.txt";
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    return !error && status.type() != boost::filesystem::file_not_found &&
           status.type() != boost::filesystem::status_error;
}

bool ShowHomePageCommand::readUrlFromFile(MagicContext& context, std::string& url)
{
    std::string path;
    // Without a stored file the skin's copy is used; addPrefix runs even when that is missing too,
    // so url is meaningful only if true is returned.
    if (!findHomePageFile(context, path)) {
        const bool found = context.readTemplateFile("homepage.txt", url);
        addPrefix(context, url);
        return found;
    }
    // A directory of that name opens on Linux but reads as nothing.
    boost::system::error_code error;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open() || !boost::filesystem::is_regular_file(path, error)) {
        ZLOG_WARN << "Could not read homepage file";
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A trailing newline in the file would otherwise end up in the redirect URL.
    url = strip(text, lineBlanks);
    ZLOG_TRACE << "Got URL from homepage file: " << url;
    addPrefix(context, url);
    return true;
}

bool ShowHomePageCommand::homePageTakesSessionKey(MagicContext& context)
{
    std::string path;
    if (!findHomePageFile(context, path))
        return true;
    std::string stored;
    std::string keyed;
    // Compared unstripped, byte for byte, so a home page edited by hand no longer matches its note
    // and gets no key.
    return readFile(path, stored) && readFile(keyedNotePath(path), keyed) && stored == keyed;
}

void ShowHomePageCommand::noteHomePageSetter(const std::string& homePagePath, const std::string& url,
                                             bool withSessionKey)
{
    const std::string notePath = keyedNotePath(homePagePath);
    if (withSessionKey && replaceFile(notePath, url))
        return;
    // Reached without the key or when the note could not be written; removing the old note keeps
    // an earlier approval from outliving its request.
    boost::system::error_code ignored;
    boost::filesystem::remove(notePath, ignored);
}

bool ShowHomePageCommand::addPrefix(MagicContext& context, std::string& url)
{
    std::string scheme;
    if (!HttpUtils::extractPrefixFromUrl(context.getUrl(), scheme))
        return false;
    std::string rest;
    HttpUtils::stripPrefixFromUrl(url, rest);
    url = scheme + "://" + rest;
    return true;
}

} // namespace zarvo
