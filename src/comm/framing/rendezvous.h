// Rendezvous: punches a direct UDP path to a device behind a NAT. Both sides
// probe each other's known endpoints once a second and answer each other's
// probes; the first exchange that goes through in either direction wins,
// and only the winner is confirmed, so that both sides take the same pair.
// Against a symmetric NAT it also guesses: random ports of the device's
// global address, or many extra local sockets. The winning socket and
// endpoint go to the owner; every other socket is closed. A datagram that
// one of its own sockets sent never counts as the device's.
//
// Owned through boost::shared_ptr; every pending handler holds a reference.
// Once stop() has run (success, time-out or cancel) no datagram leaves and no
// socket is opened, also from a handler already on its way.
#pragma once

#include "comm/framing/rendezvous_stats.h"
#include "util/ipxdata.h"
#include "util/udp_socket.h"
#include "util/zarvo_error.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace zarvo {

class Packet;

class Rendezvous : public boost::enable_shared_from_this<Rendezvous>
{
public:
    typedef std::shared_ptr<udp::socket> SocketPtr;
    typedef boost::asio::ip::udp::endpoint UdpEndpoint;
    typedef boost::function<void(const boost::system::error_code&)> Callback;

    enum state_t : uint32_t { IDLE = 0, CONNECTING = 1, CONNECTED = 2 };
    // The sequence numbers of the three packet kinds.
    enum sequence_t : uint16_t { PROBE = 0, REPLY = 1, CONFIRM = 2 };
    // A longer datagram is cut to this.
    static constexpr size_t receiveBufferSize = 512;

    Rendezvous(std::string name, uint32_t sessionPart);
    // Closes every socket still in the socket set; never the chosen one.
    ~Rendezvous();
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;

    // The main socket must be open. The callback is posted once to the
    // process-wide io service: "Zarvo errors" 0 on success, 13 on time-out or cancel.
    void asyncConnect(const SocketPtr& mainSocket, const IPXdata& client, const IPXdata& device,
                      Callback callback);
    // stop(), then the callback with 13 when it has not been delivered yet.
    void cancel();
    // Cancels the timers and closes every socket of the set.
    void stop();

    // Valid once the callback reported success; the socket is then the owner's.
    SocketPtr chosenSocket() const;
    UdpEndpoint chosenEndpoint() const;
    const boost::shared_ptr<RendezvousStats>& stats() const { return stats_; }
    state_t state() const;

private:
    typedef std::lock_guard<std::mutex> Lock;
    typedef std::chrono::steady_clock Clock;
    typedef std::array<uint8_t, receiveBufferSize> ReceiveBuffer;

    void connectTimeout(const boost::system::error_code& error);
    // Starts, once per attempt, the wait for the confirm of a reply sent
    // just before the time-out: how much longer, zero when none is awaited.
    std::chrono::milliseconds startConfirmWaitLocked();
    void openManyPortsTimer(const boost::system::error_code& error);
    void openManySocketsTimer(const boost::system::error_code& error);
    void sendRendezvousPacketsTimer(const boost::system::error_code& error);
    // True when a timer handler may work: not cancelled, and exchanges still start.
    bool timerMayWork(const boost::system::error_code& error);
    // Still connecting, not stopped, and not only waiting for a confirm.
    bool startsExchangesLocked() const;
    void arm(boost::asio::steady_timer& timer, int milliseconds,
             void (Rendezvous::*handler)(const boost::system::error_code&));

    void startRecv(const SocketPtr& socket);
    void packetReceived(const boost::system::error_code& error, size_t length, const SocketPtr& socket,
                        const std::shared_ptr<ReceiveBuffer>& buffer, const std::shared_ptr<UdpEndpoint>& sender);
    // Whether the sender is one of this attempt's sockets, its probe having
    // gone to an endpoint of the device that names this very host.
    bool fromOwnSocket(const UdpEndpoint& sender) const;
    bool rendezvousEvent(const SocketPtr& socket, const UdpEndpoint& sender, const Packet& packet);
    // The first conclusion wins; it alone sends the confirm, when one is given.
    void concludeConnection(const SocketPtr& socket, const UdpEndpoint& endpoint,
                            const std::shared_ptr<Packet>& confirm);
    // Sends a probe or a reply. False when nothing was sent because no
    // exchange starts any more: the attempt has ended or concluded, or waits
    // only for a confirm. A packet sent adds one to the counter of the
    // statistics, when one is given.
    bool sendRendezvous(const SocketPtr& socket, uint16_t sequence, const UdpEndpoint& destination,
                        const UdpEndpoint& reported, int32_t RendezvousStats::*counter = nullptr);
    std::shared_ptr<Packet> encodedRendezvous(uint16_t sequence, const UdpEndpoint& destination,
                                              const UdpEndpoint& reported) const;
    void sendLocked(const SocketPtr& socket, const Packet& packet, const UdpEndpoint& destination);
    static void rendezvousPacketSent(const boost::system::error_code& error);
    SocketPtr createSocket();
    // Posts the stored callback with the code, once.
    void deliver(ZarvoErrc code);
    void stopLocked();
    void closeSocketsLocked();

    const std::string name_;
    const uint32_t sessionPart_;
    state_t state_ = IDLE;
    bool stopped_ = false;
    boost::optional<Clock::time_point> lastReply_;
    bool confirmAwaited_ = false;
    UdpEndpoint chosenEndpoint_;
    SocketPtr chosenSocket_;
    std::set<SocketPtr, std::owner_less<SocketPtr>> sockets_;
    mutable std::mutex mutex_;
    Callback callback_;
    boost::shared_ptr<RendezvousStats> stats_;
    boost::asio::steady_timer connectTimer_;
    boost::asio::steady_timer socketGuessTimer_;
    boost::asio::steady_timer portGuessTimer_;
    boost::asio::steady_timer probeTimer_;
    std::set<UdpEndpoint> targets_;
    UdpEndpoint deviceGlobal_;
    // The address of our private endpoint, as our own IPX data gives it.
    boost::asio::ip::address ownAddress_;
    SocketPtr mainSocket_;
};

} // namespace zarvo
