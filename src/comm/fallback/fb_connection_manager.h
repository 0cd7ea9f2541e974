// FallbackConnectionManager: the set of open TCP relay connections of one
// relay manager. A connection enters when it is created and leaves when it
// stops; close_all closes whatever is left when the client peer stops.
#pragma once

#include "comm/fallback/fb_connection_base.h"

#include <boost/smart_ptr/owner_less.hpp>
#include <boost/shared_ptr.hpp>

#include <mutex>
#include <set>

namespace zarvo {

class FallbackConnectionManager
{
public:
    typedef boost::shared_ptr<FallbackConnection> Connection;

    static boost::shared_ptr<FallbackConnectionManager> create();
    static void deleter(FallbackConnectionManager* manager);

    // A connection is held at most once; null pointers are ignored.
    void add(const Connection& connection);
    // Takes the connection out without closing it.
    void remove(const Connection& connection);
    // Takes the connection out and, only when it was in, closes it (outside
    // the lock), so that a connection is closed once.
    void close(const Connection& connection);
    // Closes every connection under the lock and empties the set.
    void close_all();

private:
    FallbackConnectionManager() = default;
    ~FallbackConnectionManager() = default;
    bool erase(const Connection& connection);

    std::set<Connection, boost::owner_less<Connection>> connections_;
    std::recursive_mutex lock_;
};

} // namespace zarvo
