/*
 * Gives the commands their shared checks and answers around one MagicContext. The validators build
 * on each other: the variant that also refuses empty values first runs the presence test, and the
 * form without code and text turns a failed test into an error answer. The port and JSONP helpers
 * read one parameter and judge its text before a command uses it. The two URL tests need no
 * request at all.
 */
#include "app/client/impl/magic/magic_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/event.h"
#include "util/http_utils.h"

#include <boost/lexical_cast.hpp>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// Far above any real callback name, which the page's script library makes.
const size_t maxCallbackLength = 128;

// Plain byte ranges, independent of the locale: a byte of a UTF-8 sequence fails here and in
// isIdentifierPart().
bool isIdentifierStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}

bool isIdentifierPart(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

// Identifiers joined by single dots, as [A-Za-z_$][A-Za-z0-9_$]*(\.[A-Za-z_$][A-Za-z0-9_$]*)*.
bool isIdentifierPath(const std::string& text)
{
    // True while the next character has to open an identifier: "a.b" passes, "a..b" fails at its
    // second dot.
    bool atStart = true;
    for (char c : text) {
        if (atStart) {
            if (!isIdentifierStart(c))
                return false;
            atStart = false;
        } else if (c == '.') {
            atStart = true;
        } else if (!isIdentifierPart(c)) {
            return false;
        }
    }
    // Still at a start means empty text or a dot at the end, such as "a."; both are refused.
    return !atStart;
}

} // namespace

MagicCommand::MagicCommand() = default;

MagicCommand::MagicCommand(const std::string& path, const std::string& description,
                           const std::string& templateName, bool hideInHelp)
    : path_(path), description_(description), templateName_(templateName), hideInHelp_(hideInHelp)
{
}

MagicCommand::~MagicCommand() = default;

bool MagicCommand::render(MagicContext& context)
{
    context.renderPluginTemplate(templateName_);
    return true;
}

bool MagicCommand::validateMandatoryInput(MagicContext& context)
{
    int code = 0;
    std::string missing;
    if (validateMandatoryInput(context, code, missing))
        return true;
    // False is returned only after the error was answered, so a command can end its execute() with
    // true at once.
    context.handleError(code, missing, "", "");
    return false;
}

bool MagicCommand::validateMandatoryInput(MagicContext& context, int& code, std::string& text)
{
    if (context.params().validatePresenceOf(mandatoryParameters_, text))
        return true;
    code = Event::MISSING_PARAMETERS;
    return false;
}

bool MagicCommand::validateMandatoryInputNoEmptyParams(MagicContext& context, int& code, std::string& text)
{
    // Presence is tested for the whole list first: with "a" empty and "b" missing, the answer is
    // MISSING_PARAMETERS for "b".
    if (!validateMandatoryInput(context, code, text))
        return false;
    if (context.params().validateAllNonEmpty(mandatoryParameters_, text))
        return true;
    code = Event::EMPTY_PARAMETER;
    return false;
}

bool MagicCommand::readPortParameter(MagicContext& context, uint16_t& port, const std::string& name)
{
    std::string value;
    context.params().get(name, value);
    // Empty text, "80x" and "65536" all make lexical_cast throw; port then keeps the caller's
    // value.
    try {
        // lexical_cast takes the sign and wraps a negative number modulo 65536.
        port = boost::lexical_cast<uint16_t>(value);
        return true;
    } catch (const boost::bad_lexical_cast& error) {
        ZLOG_WARN << "Bad port number input: " << error.what();
    }
    context.handleError(Event::INVALID_PORT_NUMBER, "", "", "");
    return false;
}

bool MagicCommand::isHostedMagic(const std::string& url)
{
    std::string path;
    if (!HttpUtils::extractPathFromUrl(url, path, false))
        return false;
    // Paths lose a trailing "/", so the prefix alone is no hosted path.
    return path.compare(0, hostedPluginPrefix.size(), hostedPluginPrefix) == 0;
}

bool MagicCommand::isMagic(const std::string& url)
{
    std::string host;
    return HttpUtils::extractHostFromUrl(url, host) && host == Configuration::instance->magicHostName(false);
}

std::string MagicCommand::jsonpCallback(MagicContext& context)
{
    std::string callback;
    if (!context.params().get("callback", callback))
        return "";
    // A name of 128 characters still passes; a longer one is refused by its length, before its
    // characters are looked at.
    if (callback.size() <= maxCallbackLength && isIdentifierPath(callback))
        return callback;
    ZLOG_WARN << "Ignoring JSONP callback that is not a script identifier";
    return "";
}

bool MagicCommand::writeJsonp(MagicContext& context, const std::string& json, const std::string& mimeType)
{
    context.writeDocument(jsonpCallback(context) + "(" + json + ")", "text/html");
    // writeDocument() sets a MIME type of its own, so this must come after it or the caller's type
    // would be lost.
    context.setMimeType(mimeType);
    return true;
}

} // namespace zarvo
