#include "app/client/impl/magic/commands/discover_command.h"

#include "app/client/impl/magic/commands/show_home_page_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_history.h"
#include "util/local_discovery.h"

#include <list>
#include <set>

namespace zarvo {

namespace {
// The hosts that the page offers besides the devices found.
const size_t shownHistoryHosts = 5;
}

DiscoverCommand::DiscoverCommand()
    : MagicCommand("/discover", "Discover available local devices", "discover.tpt", false)
{
}

bool DiscoverCommand::execute(MagicContext& context)
{
    context.startOrJoinSession();
    context.params().set("title", "Available local devices", false);
    // A std::set holds the ids in ascending byte order, each once.
    std::set<std::string> ids;
    LocalDiscovery::findAll(ids);
    context.params().set("devices", std::list<std::string>(ids.begin(), ids.end()));
    std::string homePage;
    if (ShowHomePageCommand::readUrlFromFile(context, homePage))
        context.params().set("homepage", homePage, false);
    std::list<std::string> history;
    MagicHistory::accessInstance()->lastHosts(history, shownHistoryHosts);
    context.params().set("history", history);
    return render(context);
}

} // namespace zarvo
