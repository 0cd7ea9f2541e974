// The process-wide registry of live relay connections, for diagnostics only:
// it remembers each connection's pointer, a type flag and when it was
// registered, and renders them as JSON or as text tables. It never owns a
// connection; a connection leaves it before its memory is released.
#pragma once

#include "comm/fallback/fb_connection_base.h"

#include <json/value.h>

#include <boost/date_time/posix_time/ptime.hpp>

#include <map>
#include <mutex>
#include <ostream>

namespace zarvo {

struct FallbackConnectionInfo
{
    bool http = false;
    boost::posix_time::ptime registered;
};

class FallbackConnectionCacheVisitorI
{
public:
    virtual ~FallbackConnectionCacheVisitorI() = default;
    // False stops the walk.
    virtual bool visit(FallbackConnection* connection) = 0;
};

// The renderings call the connections' own operations under the registry's
// mutex; those must not call back into the registry.
class FallbackConnectionCache
{
public:
    bool registerFallback(FallbackConnection* connection, bool http);
    void unregisterFallback(FallbackConnection* connection);
    bool enumFallback(FallbackConnectionCacheVisitorI* visitor) const;

    Json::Value dumpAsJson() const;
    // "#FB;..." header, then one "FB;..." line per connection.
    std::ostream& dumpCompact(std::ostream& os) const;
    // A fixed-width table under "FALLBACK CONNECTIONS: <count>".
    std::ostream& dump(std::ostream& os) const;

private:
    std::map<FallbackConnection*, FallbackConnectionInfo> connections_;
    mutable std::mutex mutex_;
};

struct FallbackConnectionCachePrint
{
    bool compact = false;
};

bool FallbackConnectionRegister(FallbackConnection* connection, bool http);
void FallbackConnectionUnregister(FallbackConnection* connection);
bool FallbackConnectionsEnumerate(FallbackConnectionCacheVisitorI* visitor);
Json::Value FallbackConnectionCacheAsJson();
std::ostream& FallbackConnectionPrintStats(std::ostream& os, bool compact);
std::ostream& operator<<(std::ostream& os, const FallbackConnectionCachePrint& print);

} // namespace zarvo
