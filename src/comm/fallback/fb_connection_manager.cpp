/*
 * Holds strong references to connections, so each lives at least until it is taken out or
 * everything is closed. Removal settles under the lock which caller took a connection out, and
 * only that caller goes on to close it.
 */
#include "comm/fallback/fb_connection_manager.h"

namespace zarvo {

boost::shared_ptr<FallbackConnectionManager> FallbackConnectionManager::create()
{
    // The destructor is private, so the shared pointer needs this member function to delete the
    // manager.
    return boost::shared_ptr<FallbackConnectionManager>(new FallbackConnectionManager(), &deleter);
}

void FallbackConnectionManager::deleter(FallbackConnectionManager* manager) { delete manager; }

void FallbackConnectionManager::add(const Connection& connection)
{
    if (!connection)
        return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    connections_.insert(connection);
}

bool FallbackConnectionManager::erase(const Connection& connection)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return connection && connections_.erase(connection) > 0;
}

void FallbackConnectionManager::remove(const Connection& connection) { erase(connection); }

void FallbackConnectionManager::close(const Connection& connection)
{
    if (erase(connection))
        connection->close();
}

void FallbackConnectionManager::close_all()
{
    std::set<Connection, boost::owner_less<Connection>> closed;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Calls close() and not stop(): the TCP connection's stop() would come back through the
    // recursive lock and erase from the set during this loop.
    for (const Connection& connection : connections_)
        connection->close();
    // Dropped after the lock: a connection's last reference may go here.
    closed.swap(connections_);
}

} // namespace zarvo
