/*
 * Keeps one process-wide map from a live connection's raw pointer to its kind and registration
 * time, and answers queries from it under one mutex. The free functions at the end forward to that
 * single instance. A connection must leave the map before its memory goes, because the renderings
 * call its methods through the stored pointer. JSON, compact text and the padded table walk the
 * same map and read traffic and state afresh from each connection, so neither is stored here.
 */
#include "comm/fallback/fb_connection_cache.h"

#include "util/printed_text.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace zarvo {

namespace {

FallbackConnectionCache cache__;

// The width of the first text column: the longest name, at least this.
constexpr std::size_t minHostWidth = 10;

boost::posix_time::ptime now() { return boost::posix_time::microsec_clock::local_time(); }

// Whole milliseconds since registration, the remainder cut off by the integer division: 2,999
// microseconds give 2.
int64_t ageMs(const FallbackConnectionInfo& info, const boost::posix_time::ptime& at)
{
    return (at - info.registered).total_microseconds() / 1000;
}

const char* typeName(const FallbackConnectionInfo& info) { return info.http ? "HTTP" : "TCP"; }

} // namespace

// Registering a pointer again overwrites its kind and restarts its age instead of adding a second
// entry; null is refused with false.
bool FallbackConnectionCache::registerFallback(FallbackConnection* connection, bool http)
{
    if (!connection)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[connection] = FallbackConnectionInfo{http, now()};
    return true;
}

// An unknown pointer is ignored. The call waits for a walk or rendering already running on another
// thread, so the owner can delete the connection once this returns.
void FallbackConnectionCache::unregisterFallback(FallbackConnection* connection)
{
    if (!connection)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(connection);
}

// Returns false only when the visitor stopped the walk; with no visitor or no entries the result
// is true. The visitor runs with the non-recursive mutex held, so it must not register, unregister
// or print connections.
bool FallbackConnectionCache::enumFallback(FallbackConnectionCacheVisitorI* visitor) const
{
    if (!visitor)
        return true;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : connections_) {
        if (entry.first && !visitor->visit(entry.first))
            return false;
    }
    return true;
}

Json::Value FallbackConnectionCache::dumpAsJson() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // One instant serves the whole rendering, so ages can be compared across entries. It is read
    // with the lock held, after every stamp in the map was taken.
    const boost::posix_time::ptime at = now();
    // Typed as an array from the start, so an empty registry yields [] and not null.
    Json::Value all(Json::arrayValue);
    for (const auto& entry : connections_) {
        const FallbackConnection& connection = *entry.first;
        const ConnectionStats stats = connection.getConnectionStats();
        Json::Value item(Json::objectValue);
        item["name"] = connection.name();
        item["type"] = typeName(entry.second);
        item["numread"] = Json::UInt(stats.numread);
        item["readbytes"] = Json::UInt(stats.readbytes);
        item["numwrite"] = Json::UInt(stats.numwrite);
        item["writebytes"] = Json::UInt(stats.writebytes);
        item["ms"] = Json::UInt(ageMs(entry.second, at));
        item["state"] = connection.stateString();
        item["local"] = printedText(connection.local());
        item["remote"] = printedText(connection.endpoint());
        item["nsi"] = printedText(connection.nsi());
        all.append(item);
    }
    return all;
}

std::ostream& FallbackConnectionCache::dumpCompact(std::ostream& os) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const boost::posix_time::ptime at = now();
    os << "#FB;Host;type;#read;bytes;#write;bytes;ms;state;local;remote;stream;nsi" << std::endl;
    for (const auto& entry : connections_) {
        const FallbackConnection& connection = *entry.first;
        const ConnectionStats stats = connection.getConnectionStats();
        os << "FB;" << connection.name() << ";" << typeName(entry.second) << ";" << stats.numread << ";"
           << stats.readbytes << ";" << stats.numwrite << ";" << stats.writebytes << ";" << ageMs(entry.second, at)
           << ";" << connection.stateString() << ";" << connection.local() << ";" << connection.endpoint() << ";"
           << connection.nsi() << std::endl;
    }
    return os;
}

std::ostream& FallbackConnectionCache::dump(std::ostream& os) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const boost::posix_time::ptime at = now();
    // The host column fits the longest name: names of 8 and 17 characters give 17, while 8 alone
    // gives the minimum of 10.
    std::size_t hostWidth = minHostWidth;
    for (const auto& entry : connections_)
        hostWidth = std::max(hostWidth, entry.first->name().size());
    // setw holds for the next insertion only, so the blank between columns is not padded. It pads
    // without cutting, so a longer value pushes the rest of its row to the right.
    const auto left = [&os](int width) -> std::ostream& { return os << std::left << std::setw(width); };
    const auto right = [&os](int width) -> std::ostream& { return os << std::right << std::setw(width); };
    const auto row = [&](const std::string& host, const std::string& type, const std::string& numread,
                         const std::string& readbytes, const std::string& numwrite, const std::string& writebytes,
                         const std::string& ms, const std::string& state, const std::string& local,
                         const std::string& remote, const std::string& last) {
        left(int(hostWidth)) << host << " ";
        left(4) << type << " ";
        right(10) << numread << " ";
        right(14) << readbytes << " ";
        right(10) << numwrite << " ";
        right(14) << writebytes << " ";
        right(14) << ms << " ";
        right(6) << state << " ";
        left(25) << local << " ";
        left(25) << remote << " ";
        os << last << "\n";
    };
    os << "FALLBACK CONNECTIONS: " << connections_.size() << "\n";
    row("Host", "type", "#read", "bytes", "#write", "bytes", "ms", "state", "local", "remote", "stream nsi");
    for (const auto& entry : connections_) {
        const FallbackConnection& connection = *entry.first;
        const ConnectionStats stats = connection.getConnectionStats();
        row(connection.name(), typeName(entry.second), std::to_string(stats.numread), std::to_string(stats.readbytes),
            std::to_string(stats.numwrite), std::to_string(stats.writebytes),
            std::to_string(ageMs(entry.second, at)), connection.stateString(), printedText(connection.local()),
            printedText(connection.endpoint()), printedText(connection.nsi()));
    }
    return os;
}

bool FallbackConnectionRegister(FallbackConnection* connection, bool http)
{
    return cache__.registerFallback(connection, http);
}

void FallbackConnectionUnregister(FallbackConnection* connection) { cache__.unregisterFallback(connection); }

bool FallbackConnectionsEnumerate(FallbackConnectionCacheVisitorI* visitor) { return cache__.enumFallback(visitor); }

Json::Value FallbackConnectionCacheAsJson() { return cache__.dumpAsJson(); }

std::ostream& FallbackConnectionPrintStats(std::ostream& os, bool compact)
{
    return compact ? cache__.dumpCompact(os) : cache__.dump(os);
}

std::ostream& operator<<(std::ostream& os, const FallbackConnectionCachePrint& print)
{
    return FallbackConnectionPrintStats(os, print.compact);
}

} // namespace zarvo
