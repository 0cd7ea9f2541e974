// The start and the failed end of the commands that ask the portal. A
// reachability probe runs beside the request: when the portal does not
// answer, its result tells a missing internet connection from a refusal.
#pragma once

#include <memory>
#include <string>

namespace zarvo {

class MagicContext;
class ReachabilityProbe;

// Starts the probe of the portal host, then joins the context's session.
std::shared_ptr<ReachabilityProbe> startPortalRequest(MagicContext& context, const std::string& portalHost);

// The JSON answer to a failed request: NO_INTERNET_ACCESS when the probe
// found the portal host unreachable, else `failure` in the debug log and the
// portal's code and text.
bool answerPortalFailure(MagicContext& context, const ReachabilityProbe& probe, int code, const std::string& text,
                         const char* failure);

} // namespace zarvo
