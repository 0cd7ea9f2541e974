/*
 * Turns an event code and details from the request into an error page. createUrl builds the URL of
 * such a page, with the failed URL encoded as its details; execute decodes them and passes
 * everything to the context's handleError.
 */
#include "app/client/impl/magic/commands/show_error_command.h"

#include "app/client/impl/magic/commands/show_home_page_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/web_ui_link.h"
#include "app/client/impl/session/session_interface.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/http_utils.h"

#include <boost/lexical_cast.hpp>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// Gives a placeholder when there is no session or it has no e-mail, so the page has a text either
// way.
std::string emailForPage(MagicContext& context)
{
    std::string email;
    if (const std::shared_ptr<SessionInterface> session = context.zarvoSession())
        session->getLastUsedEmail(email);
    return email.empty() ? "(not logged in)" : email;
}

// Returns -1 for text that is not a number in range: "12" gives 12, while "12x" and "" give -1.
int32_t eventCode(const std::string& text)
{
    try {
        // Takes an optional sign and decimal digits within range, nothing else.
        return boost::lexical_cast<int32_t>(text);
    } catch (const boost::bad_lexical_cast& error) {
        ZLOG_ERROR << "Invalid error code specified: " << error.what();
    }
    return -1;
}

} // namespace

ShowErrorCommand::ShowErrorCommand() : MagicCommand("/show_error", "", "", true)
{
    mandatoryParameters_ = {"event"};
}

bool ShowErrorCommand::execute(MagicContext& context)
{
    if (!validateMandatoryInput(context))
        return true;
    const std::string email = emailForPage(context);
    std::string event;
    if (!context.params().get("event", event))
        return false;
    const int32_t code = eventCode(event);
    const std::string details = context.params().getDecoded("details");
    const std::string retryUrl = context.params().getDecoded("retryUrl");
    std::string homePage;
    // A missing home page leaves this parameter unset and does not stop the error page.
    if (ShowHomePageCommand::readUrlFromFile(context, homePage))
        context.params().set("homepage", homePage, false);
    context.handleError(code, details, email, retryUrl);
    return true;
}

std::string ShowErrorCommand::createUrl(int32_t code, const std::string& url)
{
    // The failed URL may have been refused for its scheme: the error page
    // then comes in the configured one.
    const size_t marker = url.find("://");
    std::string scheme = marker == std::string::npos ? "" : url.substr(0, marker);
    if (!isWebUiScheme(scheme))
        scheme = Configuration::instance->urlScheme(false);
    // Encoding keeps a '?' or '&' of the failed URL inside details instead of starting another
    // parameter.
    return scheme + "://self/show_error?event=" + std::to_string(code) + "&details=" + HttpUtils::urlencode(url);
}

} // namespace zarvo
