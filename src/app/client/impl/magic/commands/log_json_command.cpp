/*
 * Writes a page's text to the client log at the severity the page asks for, then answers with an
 * empty object. The text goes through selfLogLine first.
 */
#include "app/client/impl/magic/commands/log_json_command.h"

#include "app/client/impl/magic/commands/self_log_line.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/log.h"

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

LogJsonCommand::LogJsonCommand()
    : MagicCommand("/log_jsonp", "Send a string to zarvo log using jsonp", "", true)
{
    mandatoryParameters_ = {"level", "string"};
}

bool LogJsonCommand::execute(MagicContext& context)
{
    if (!validateMandatoryInput(context))
        return true;
    const std::string line = selfLogLine(context.params().getDecoded("string"));
    const std::string level = context.params().get("level");
    // The match is exact and case-sensitive: "INFO" or an unknown level logs nothing, yet the page
    // still gets "{}".
    if (level == "trace")
        ZLOG_TRACE << line;
    else if (level == "debug")
        ZLOG_DEBUG << line;
    else if (level == "info")
        ZLOG_INFO << line;
    else if (level == "warn")
        ZLOG_WARN << line;
    else if (level == "error")
        ZLOG_ERROR << line;
    return writeJsonp(context, "{}", "application/json");
}

} // namespace zarvo
