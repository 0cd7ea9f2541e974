// A controller for connect tests. It listens on UDP controller ports and
// answers a client's CP_REQ_SP and CP_CONN_SP as the device would, through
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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {

class FacadeContextSP_CP;

class TestController
{
public:
    typedef boost::asio::ip::udp::endpoint UdpEndpoint;

    struct Script
    {
        bool silentToRequest = false; // CP_REQ_SP
        bool silentToConnect = false; // CP_CONN_SP
        std::chrono::milliseconds requestDelay{0};
        // An access failure of the device role: the answer refuses with NOTIFY.
        uint32_t refusal = 0;
        // Presented with its key; empty: the device certificate of the test identities.
        std::shared_ptr<Certificate> certificate;
        boost::asio::ip::tcp::endpoint gateway;
        std::string websocketUrl;
        // The device's data code; 0 keeps the device role's default.
        uint16_t dataCode = 0;
    };

    struct Received
    {
        uint8_t type;
        UdpEndpoint from;
        UdpEndpoint to;
        uint32_t nsiCP;
        std::chrono::steady_clock::time_point at;
    };

    // Binds every endpoint at once; throws when one is taken.
    TestController(const std::vector<UdpEndpoint>& endpoints, const Script& script);
    ~TestController();
    TestController(const TestController&) = delete;
    TestController& operator=(const TestController&) = delete;

    std::vector<Received> received() const;
    // Received datagrams of one packet type.
    std::vector<Received> received(uint8_t type) const;
    // True once `count` datagrams of the type arrived, false after the limit.
    bool awaitReceived(uint8_t type, size_t count, std::chrono::milliseconds limit) const;

private:
    struct Port;
    void receiveOn(Port& port);
    void handle(Port& port, const Bytes& bytes, const UdpEndpoint& from);
    boost::shared_ptr<FacadeContextSP_CP> contextFor(uint32_t nsiCP);
    void answer(Port& port, const Bytes& bytes, const UdpEndpoint& to, std::chrono::milliseconds delay);

    const Script script_;
    boost::asio::io_context io_;
    std::vector<std::unique_ptr<Port>> ports_;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    std::map<uint32_t, boost::shared_ptr<FacadeContextSP_CP>> contexts_;
    std::thread thread_;
};

} // namespace zarvo
