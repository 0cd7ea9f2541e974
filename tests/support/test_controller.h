// A controller for connect tests. It listens on UDP controller ports, and
// on a websocket handshake port when one is scripted, and answers a client's CP_REQ_SP and CP_CONN_SP as the device would, through
// the device-role handshake context, one per client NSI, so that a client
// peer runs its whole remote attempt against it. What it answers is
// scripted (silence per request kind, a delay, a refusal, the certificate it
// presents, its gateways); what it received is recorded, including the
// statistics datagrams (type 31) that reach it.
#pragma once

#include "crypto/certificate.h"
#include "support/packet_fixtures.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {

class FacadeContextSP_CP;
class WebsocketServerConnection;
class WebsocketServerManager;

class TestController
{
public:
    typedef boost::asio::ip::udp::endpoint UdpEndpoint;

    struct Script
    {
        bool silentToRequest = false; // CP_REQ_SP
        bool silentToConnect = false; // CP_CONN_SP
        // The UDP answers to CP_REQ_SP wait for releaseHeldAnswers().
        bool holdUdpRequestAnswers = false;
        // The websocket handshake listener's port; 0: none.
        uint16_t websocketPort = 0;
        // An access failure of the device role: the answer refuses with NOTIFY.
        uint32_t refusal = 0;
        // Presented with its key; empty: the device certificate of the test identities.
        std::shared_ptr<Certificate> certificate;
        boost::asio::ip::tcp::endpoint gateway;
        std::string websocketUrl;
        // The device's data code; 0 keeps the device role's default.
        uint16_t dataCode = 0;
        // Capability bit 2: the device allows an unencrypted data phase.
        bool unencrypted = false;
        // Capability bit 10: the device takes the unencrypted relay handshake.
        bool handshakeU = true;
        // Capability bit 3: a micro device, the only kind the connection factory takes.
        bool microDevice = false;
        // Called on the controller's thread with the device role's context
        // each time a CP_CONN_SP is answered: the device then meets the
        // client at the gateway.
        std::function<void(const boost::shared_ptr<FacadeContextSP_CP>&)> connected;
    };

    struct Received
    {
        uint8_t type;
        UdpEndpoint from;
        UdpEndpoint to;
        uint32_t nsiCP;
        std::chrono::steady_clock::time_point at;
        // Came over the websocket handshake connection; `from` and `to` are then empty.
        bool websocket;
    };

    // Binds every endpoint at once; throws when one is taken or the
    // scripted websocket port cannot be listened on.
    TestController(const std::vector<UdpEndpoint>& endpoints, const Script& script);
    ~TestController();
    TestController(const TestController&) = delete;
    TestController& operator=(const TestController&) = delete;

    std::vector<Received> received() const;
    // Received datagrams of one packet type.
    std::vector<Received> received(uint8_t type) const;
    // True once `count` datagrams of the type arrived, false after the limit.
    bool awaitReceived(uint8_t type, size_t count, std::chrono::milliseconds limit) const;

    // Websocket handshake connections whose receive chain has ended.
    size_t websocketsEnded() const;
    // Sends the held answers, and from now on answers at once.
    void releaseHeldAnswers();
    size_t heldAnswers() const;

private:
    struct Port;
    struct Life;
    static void onController(const std::shared_ptr<Life>& life, const std::function<void(TestController&)>& work);
    void receiveOn(Port& port);
    void handleUdp(Port& port, const Bytes& bytes);
    void acceptWebsocket();
    void receiveOn(const boost::shared_ptr<WebsocketServerConnection>& connection);
    void handleWebsocket(const boost::shared_ptr<WebsocketServerConnection>& connection, const Bytes& bytes);
    // Records the datagram and gives the device role's answer, empty when none;
    // `held` tells whether the answer waits for releaseHeldAnswers().
    Bytes answerTo(const Bytes& bytes, const Received& origin, bool& held);
    boost::shared_ptr<FacadeContextSP_CP> contextFor(uint32_t nsiCP);
    void sendOrHold(bool held, std::function<void()> send);

    const Script script_;
    const std::shared_ptr<Life> life_;
    boost::asio::io_context io_;
    std::vector<std::unique_ptr<Port>> ports_;
    boost::shared_ptr<WebsocketServerManager> websocket_;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    size_t websocketsEnded_ = 0;
    // Until releaseHeldAnswers(): held answers wait.
    bool holding_ = true;
    std::vector<std::function<void()>> held_;
    std::map<uint32_t, boost::shared_ptr<FacadeContextSP_CP>> contexts_;
    std::thread thread_;
};

} // namespace zarvo
