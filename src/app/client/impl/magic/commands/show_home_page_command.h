// "/show_home_page": sends the browser to the stored home page, or to the
// discover page; also the home-page lookup of the other commands.
#pragma once

#include "app/client/impl/magic/magic_command.h"

#include <string>

namespace zarvo {

class ShowHomePageCommand : public MagicCommand
{
public:
    ShowHomePageCommand();
    bool execute(MagicContext& context) override;

    // The user data directory's "homepage.txt"; true when that path exists.
    static bool findHomePageFile(MagicContext& context, std::string& path);
    // The stored home page, else the skin's "homepage.txt", under the
    // current request's scheme.
    static bool readUrlFromFile(MagicContext& context, std::string& url);
    // Whether the home page may take the session key: true for the default
    // (no stored home page), and for a stored one while it still holds the
    // URL that a "/set_home_page" with the session's key stored.
    static bool homePageTakesSessionKey(MagicContext& context);
    // After a "/set_home_page" stored url in homePagePath: notes whether the
    // request carried the session's key, beside the home page file, whose
    // content stays the URL alone.
    static void noteHomePageSetter(const std::string& homePagePath, const std::string& url, bool withSessionKey);
    // Replaces the URL's scheme with the current request's; false, with the
    // URL unchanged, when the request URL has none.
    static bool addPrefix(MagicContext& context, std::string& url);
};

} // namespace zarvo
