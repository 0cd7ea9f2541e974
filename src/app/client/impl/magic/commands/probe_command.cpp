/*
 * Builds a plain-text report of the active interfaces and the NAT analysis, and renders it with
 * what the page needs to pass it on to support. The page appears once the analysis has ended.
 */
#include "app/client/impl/magic/commands/probe_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "util/address_util.h"
#include "util/event.h"
#include "util/http_utils.h"
#include "util/stun/stun_client.h"

#include <set>
#include <sstream>

namespace zarvo {

ProbeCommand::ProbeCommand() : MagicCommand("/probe", "Probe network configuration", "probe.tpt", false) {}

bool ProbeCommand::execute(MagicContext& context)
{
    // A std::set holds the addresses in ascending byte order.
    std::set<std::string> addresses;
    getActiveInterfaces(addresses);
    std::ostringstream report;
    report << "Active interfaces:\n";
    for (const std::string& address : addresses)
        report << address << "\n";
    // The empty line sets the analysis apart, even when no interface is listed.
    report << "\n";
    // Blocks for up to the analysis' own limit of 5 seconds.
    report << stun::AnalyzeSTUN();
    const std::string results = report.str();
    context.params().set("results", results, false);
    // The encoded copy can stand in a url, where the report's spaces and line breaks could not.
    context.params().set("results_encoded", HttpUtils::urlencode(results), false);
    // "/submit" is appended as it is, so the configured url needs to come without a trailing
    // slash.
    context.params().set("probe_support_url", Configuration::instance->urlSupport(false) + "/submit", false);
    context.params().set("probe_support_event_code", std::to_string(Event::NETWORK_PROBED), false);
    return render(context);
}

} // namespace zarvo
