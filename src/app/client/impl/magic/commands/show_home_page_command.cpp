#include "app/client/impl/magic/commands/show_home_page_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/util.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {
const char* const lineBlanks = " \t\r\n";
}

ShowHomePageCommand::ShowHomePageCommand() : MagicCommand("/show_home_page", "Show home page", "redirect.tpt", false) {}

bool ShowHomePageCommand::execute(MagicContext& context)
{
    std::string url;
    if (!readUrlFromFile(context, url)) {
        ZLOG_TRACE << "No homepage, showing discover page";
        url = context.magicPrefix() + "/discover";
    }
    std::string sessionKey;
    if (context.params().get("session_key", sessionKey))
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
    path = dir + "/homepage.txt";
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    return !error && status.type() != boost::filesystem::file_not_found &&
           status.type() != boost::filesystem::status_error;
}

bool ShowHomePageCommand::readUrlFromFile(MagicContext& context, std::string& url)
{
    std::string path;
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
    url = strip(text, lineBlanks);
    ZLOG_TRACE << "Got URL from homepage file: " << url;
    addPrefix(context, url);
    return true;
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
