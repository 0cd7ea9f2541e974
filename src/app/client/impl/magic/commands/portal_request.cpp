/*
 * Brackets a portal request: the probe is started ahead of it, and after a failure the probe's
 * result decides which error the page gets.
 */
#include "app/client/impl/magic/commands/portal_request.h"

#include "app/client/impl/magic/commands/jsonp_response.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/common/connection/reachability_probe.h"
#include "base/log.h"
#include "util/event.h"

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

// The caller keeps the returned pointer through its request, because answerPortalFailure reads the
// result from it.
std::shared_ptr<ReachabilityProbe> startPortalRequest(MagicContext& context, const std::string& portalHost)
{
    const std::shared_ptr<ReachabilityProbe> probe = ReachabilityProbe::create(portalHost);
    probe->start();
    context.startOrJoinSession();
    return probe;
}

bool answerPortalFailure(MagicContext& context, const ReachabilityProbe& probe, int code, const std::string& text,
                         const char* failure)
{
    // The portal's code and text are dropped here, as they say little without a connection.
    if (!probe.succeeded())
        return makeResponse(context, context.handleErrorJson(Event::NO_INTERNET_ACCESS, "", "", ""));
    ZLOG_DEBUG << failure;
    return makeResponse(context, context.handleErrorJson(code, text, "", ""));
}

} // namespace zarvo
