/*
 * Lists the log files by name and hands them to the template in sorted order. Without a user data
 * directory, or when the listing fails, nothing is rendered.
 */
#include "app/client/impl/magic/commands/logs_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "util/file_utils.h"

#include <list>
#include <set>

namespace zarvo {

LogsCommand::LogsCommand() : MagicCommand("/logs", "Show log files", "logs.tpt", false) {}

bool LogsCommand::execute(MagicContext& context)
{
    std::string dir;
    if (!Environment::accessInstance()->getZarvoUserDataDir(dir, Configuration::instance->dataDir(false)))
        return false;
    // A std::set holds the names in ascending byte order.
    std::set<std::string> names;
    if (!listFilesInDir(names, dir + "/logs", ".txt"))
        return false;
    // The names are copied into a list in the set's order: b.txt, a.txt and B.txt reach the page
    // as B.txt, a.txt, b.txt.
    context.params().set("logfiles", std::list<std::string>(names.begin(), names.end()));
    context.params().set("title", "Show log files", false);
    context.params().set("magic", "zarvo://self/logs", false);
    return render(context);
}

} // namespace zarvo
