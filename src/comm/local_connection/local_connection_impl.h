// The shared state of one LAN connect attempt. Its continuations run on its
// strand, where the owned discovery and exchanges are created and destroyed.
#pragma once

#include "comm/local_connection/local_connection.h"
#include "comm/local_connection/local_psk_connection.h"
#include "comm/local_connection/local_unencrypted_connection.h"
#include "util/local_discovery.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <memory>

namespace zarvo {

class LocalConnectionImpl : public std::enable_shared_from_this<LocalConnectionImpl>
{
public:
    using Callback = LocalConnection::Callback;

    explicit LocalConnectionImpl(const LocalConnectionOptions& options);
    ~LocalConnectionImpl();

    // Needs the shared owner in place.
    void init(Callback callback);
    void abort();

private:
    void deviceDiscovered(const boost::system::error_code& error, const LocalDiscoveredPeer& peer,
                          const Callback& callback);
    void createPskConnection(const LocalDiscoveredPeer& peer, const Callback& callback);
    void createUnencryptedConnection(const LocalDiscoveredPeer& peer, const Callback& callback);
    void createLegacyConnection(const LocalDiscoveredPeer& peer, const Callback& callback);

    std::unique_ptr<LocalDiscoverOne> discoverOne_;
    std::unique_ptr<LocalUnencryptedConnection> unencryptedConnection_;
    std::unique_ptr<LocalPskConnection> pskConnection_;
    LocalConnectionOptions options_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    // Set on the strand by abort: a discovery completion already queued then
    // starts no exchange.
    bool aborted_ = false;
};

} // namespace zarvo
