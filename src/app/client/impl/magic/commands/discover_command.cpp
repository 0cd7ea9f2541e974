/*
 * Gathers three independent lists for one page: devices that answer on the network, the configured
 * home page and recent hosts. Discovered ids are filtered before they reach the parameters, and
 * rendering comes last.
 */
#include "app/client/impl/magic/commands/discover_command.h"

#include "app/client/impl/magic/commands/show_home_page_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_history.h"
#include "base/log.h"
#include "util/local_discovery.h"

#include <algorithm>
#include <cctype>
#include <list>
#include <set>

ZARVO_LOG_MODULE(BROWSER);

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
    std::list<std::string> devices;
    for (const std::string& id : ids) {
        // An id that fails is skipped and the others are still listed. The warning gives only its
        // length, which keeps foreign bytes out of the log.
        if (isListableDeviceId(id))
            devices.push_back(id);
        else
            ZLOG_WARN << "Leaving out a discovered device id that is no host name (" << id.size() << " bytes)";
    }
    context.params().set("devices", devices);
    std::string homePage;
    // Without a readable home page the parameter is not set here at all.
    if (ShowHomePageCommand::readUrlFromFile(context, homePage))
        context.params().set("homepage", homePage, false);
    std::list<std::string> history;
    MagicHistory::accessInstance()->lastHosts(history, shownHistoryHosts);
    context.params().set("history", history);
    return render(context);
}

bool DiscoverCommand::isListableDeviceId(const std::string& id)
{
    // The empty id is tested apart because all_of is true for an empty range. Taking each byte as
    // unsigned char keeps isalnum defined, and the 0x80 limit keeps letters of the current locale
    // out: "cam-1.local" passes, "a/b" does not.
    return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '_';
    });
}

} // namespace zarvo
