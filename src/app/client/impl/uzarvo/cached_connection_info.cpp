#include "app/client/impl/uzarvo/cached_connection_info.h"

namespace zarvo {

bool findCachedConnectionInfo(const std::shared_ptr<SessionInterface>& session, const std::string& host,
                              CachedConnectionInfo& info)
{
    // Sessions do not hand their device connections to this side yet.
    (void)session, (void)host, (void)info;
    return false;
}

} // namespace zarvo
