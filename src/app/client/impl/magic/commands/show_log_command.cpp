/*
 * Shows one file of the user data directory's "logs" folder in a page. The name comes from the
 * request, so it passes isValidUserPath before it is joined to a path, and the content has its
 * angle brackets escaped before it reaches the template. Each refusal, private mode included,
 * returns false without rendering.
 */
#include "app/client/impl/magic/commands/show_log_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

ShowLogCommand::ShowLogCommand() : MagicCommand("/show_log", "Show a Zarvo Log File", "show_log.tpt", true)
{
    mandatoryParameters_ = {"file"};
}

bool ShowLogCommand::execute(MagicContext& context)
{
    if (Configuration::instance->enablePrivateMode(false))
        return false;
    if (!validateMandatoryInput(context))
        return false;
    const std::string name = context.params().get("file");
    if (!context.isValidUserPath(name)) {
        ZLOG_ERROR << "Invalid filename: " << name;
        return false;
    }
    std::string dir;
    if (!Environment::accessInstance()->getZarvoUserDataDir(dir, Configuration::instance->dataDir(false)))
        return false;
    const std::string path = dir + "/logs/" + name;
    boost::system::error_code error;
    // The error_code overload reports a failed lookup as false instead of throwing.
    if (!boost::filesystem::exists(path, error)) {
        ZLOG_ERROR << "No such log file: " << path;
        return false;
    }
    // A directory opens on Linux but reads as nothing.
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open() || !boost::filesystem::is_regular_file(path, error)) {
        ZLOG_ERROR << "Error reading log file " << path;
        return false;
    }
    // The whole file is held in memory, and a second time in escaped form.
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    context.params().set("file", name, false);
    context.params().set("content", escapeAngleBrackets(content), false);
    return render(context);
}

std::string ShowLogCommand::escapeAngleBrackets(const std::string& text)
{
    std::string escaped;
    // Only a lower bound: each angle bracket grows from one byte to four.
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else
            escaped += c;
    }
    return escaped;
}

} // namespace zarvo
