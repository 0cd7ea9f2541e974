// The relay manager: which contexts become relays, and a stop (which may run
// twice) that closes every TCP relay once and ends the "CP_FB" service.
#include "comm/fallback/fb_manager.h"

#include "comm/fallback/fb_connection_tcp.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/relay_gateway.h"
#include "support/threads_test_util.h"
#include "util/zarvo_io_cache.h"

#include <gtest/gtest.h>

#include <future>

namespace zarvo {
namespace {

using boost::system::error_code;

// Watches the relay manager from outside, through the JSON dump of the io service cache and
// captured log lines. Constructing the manager starts its services; its create methods turn a
// context into an unconnected relay or return null, and stop ends the services and closes the TCP
// relays. The first test checks which contexts are accepted, the second what stop does to
// connected relays.
bool registered(const Json::Value& registry, const std::string& key, const std::string& prefix)
{
    // A search limited to position 0 matches only at the start, so this is a prefix test:
    // "WebsocketClient" also accepts a longer name that begins with it.
    for (const Json::Value& entry : registry)
        if (entry[key].asString().rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The running workers of the relay manager's io service.
int fbThreads()
{
    for (const Json::Value& entry : ZarvoIoCache_DumpCacheAsJson())
        if (entry["name"].asString() == "CP_FB")
            return entry["running_threads"].asInt();
    // Tells a service that is not listed from one that is stopped: after stop the entry is still
    // there, with 0 threads.
    return -1;
}

FallbackConnectionContext::Ptr tcpContext(const boost::asio::ip::tcp::endpoint& gateway)
{
    GatewayConnectionId id;
    id.generateId();
    return FallbackConnectionContext::createTcpContext(NSI{1, 2, 3}, id, gateway, FB_PEER_CLIENT, nullptr);
}

FallbackConnectionContext::Ptr websocketContext(const std::string& url)
{
    // The default id is enough, because the relays made from this context are never connected.
    return FallbackConnectionContext::createUnencryptedWebsocketContext(NSI{1, 2, 3}, GatewayConnectionId(), url,
                                                                        FB_PEER_CLIENT, nullptr);
}

class FallbackManagerTest : public ::testing::Test
{
protected:
    // Must stay above manager_: members are initialised in declaration order, and the manager
    // starts its thread in its constructor.
    const bool configured_ = (framework_test::configure(), true);
    FallbackManager manager_{"CP", 1};
};

TEST_F(FallbackManagerTest, TurnsContextsIntoRelays)
{
    EXPECT_EQ(1, fbThreads());
    EXPECT_TRUE(registered(ZarvoIoCache_DumpCacheAsJson(), "name", "WebsocketClient"));

    // The IPv4 wildcard address with port 0 counts as no gateway at all, so no relay is made.
    EXPECT_FALSE(manager_.createFallbackConnectionTCP(tcpContext({boost::asio::ip::address_v4::any(), 0})));
    EXPECT_TRUE(manager_.createFallbackConnectionTCP(tcpContext({boost::asio::ip::address_v6::any(), 0})))
        << "an IPv6 endpoint is never unset";
    EXPECT_TRUE(manager_.createFallbackConnectionWebsocket(websocketContext("ws://127.0.0.1:9/relay")));
    // The same address is accepted with ws and refused with wss, so the scheme alone decides.
    EXPECT_FALSE(manager_.createFallbackConnectionWebsocket(websocketContext("wss://127.0.0.1:9/relay")));
    manager_.stop();
    EXPECT_FALSE(manager_.createFallbackConnectionWebsocket(websocketContext("ws://127.0.0.1:9/relay")))
        << "stopped";
}

TEST_F(FallbackManagerTest, StopClosesEachTcpRelayOnceAndEndsTheService)
{
    RelayGateway gateway(RelayGateway::Script{});
    std::vector<boost::shared_ptr<FallbackConnection>> relays;
    // Both relays are connected before the stop, so that it meets two open connections and must
    // log one closing line for each.
    for (int i = 0; i < 2; ++i) {
        relays.push_back(manager_.createFallbackConnectionTCP(tcpContext(gateway.tcpEndpoint())));
        std::promise<error_code> connected;
        relays.back()->asyncConnect([&](const error_code& error) { connected.set_value(error); });
        auto future = connected.get_future();
        ASSERT_EQ(std::future_status::ready, future.wait_for(test::boundedWait));
        ASSERT_FALSE(future.get());
    }
    LogCapture log;
    PacketLogLevel info(Log::FALLBACK, LogMask::info);
    manager_.stop();
    EXPECT_EQ(2u, log.linesContaining(" FB CLOSED: sent=").size());
    for (const auto& relay : relays)
        EXPECT_TRUE(relay->isClosed());
    EXPECT_EQ(0, fbThreads());
    manager_.stop();
    EXPECT_EQ(2u, log.linesContaining(" FB CLOSED: sent=").size()) << "a second stop changes nothing";
    EXPECT_TRUE(test::waitUntil([&] { return gateway.ended() == 2; }));
}

} // namespace
} // namespace zarvo
