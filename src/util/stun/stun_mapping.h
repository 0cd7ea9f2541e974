// Measures how the local NAT maps the test's own UDP socket: resolves the
// STUN server's name, sends Binding Requests to every address, takes the
// first usable answer as the working server, then runs the hairpin,
// changed-port and changed-address tests from the same socket. It records
// what it saw; the analysis driver classifies it. Its resends and latencies
// pass on the steady clock or, in tests, on a manual clock.
#pragma once

#include "framework/manualtimerclock.h"
#include "util/stun/stun_socket.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace zarvo {
namespace stun {

class StunMapping : public std::enable_shared_from_this<StunMapping>
{
public:
    using FoundServerCallback = std::function<void(const boost::system::error_code&, const UdpEndpoint&)>;
    using DoneCallback = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<StunMapping> create(std::shared_ptr<ManualTimerClock> clock = nullptr);
    // Waits and measures on the steady clock unless a manual clock is given.
    explicit StunMapping(std::shared_ptr<ManualTimerClock> clock = nullptr);
    StunMapping(const StunMapping&) = delete;
    StunMapping& operator=(const StunMapping&) = delete;

    // The found-server callback runs once: with the working server, called
    // while the test's lock is held (it must not call back into the test), or
    // posted with 18 "Canceled" at the end. The done callback is posted at the end.
    void doTest(const std::string& hostName, FoundServerCallback foundServer, DoneCallback done);
    // Sends a Binding Request unless cancelled, a working server is known, or
    // the endpoint was already added.
    void addServer(const UdpEndpoint& server);
    // Final: ends every transaction and the resolution; the socket stays open.
    void cancel();

    std::set<UdpEndpoint> getServerList() const;
    UdpEndpoint serverEndpoint() const;
    UdpEndpoint mappedEndpoint() const;
    UdpEndpoint changedPortEndpoint() const;
    UdpEndpoint changedAddressEndpoint() const;
    bool hairpin() const;
    bool genericNatAlg() const;
    // Until its end is known, the time since its start.
    Clock::duration resolveLatency() const;
    Clock::duration changedPortLatency() const;
    const std::shared_ptr<StunSocket>& socket() const { return socket_; }

private:
    void resolveAddress(const std::string& hostName);
    void sendBindingRequest(const UdpEndpoint& server);
    // A Binding Request transaction to `to`, unless cancelled; mutex_ held.
    void startTransaction(const UdpEndpoint& to,
                          void (StunMapping::*handler)(const boost::system::error_code&, boost::optional<StunAnswer>));
    void startTransactionUnlessCancelled(
        const UdpEndpoint& to, void (StunMapping::*handler)(const boost::system::error_code&, boost::optional<StunAnswer>));
    void dataReceived(const boost::system::error_code& error, boost::optional<StunAnswer> answer);
    void handleBindingResponseSuccess(const UdpEndpoint& sender, const StunMessage& message);
    void foundWorkingStunServer(const UdpEndpoint& server, const UdpEndpoint& changed, const UdpEndpoint& mapped);
    void hairpinReceived(const boost::system::error_code& error, boost::optional<StunAnswer> answer);
    void changedPortReceived(const boost::system::error_code& error, boost::optional<StunAnswer> answer);
    void changedAddressReceived(const boost::system::error_code& error, boost::optional<StunAnswer> answer);
    // Records the follow-up's observed endpoint and completes the test when
    // both follow-ups have finished, the last one with an answer.
    void followUpReceived(bool& done, UdpEndpoint& observed, const boost::system::error_code& error,
                          const boost::optional<StunAnswer>& answer);
    Clock::time_point now() const;
    Clock::duration elapsed(Clock::time_point start, const boost::optional<Clock::time_point>& end) const;

    const std::shared_ptr<ManualTimerClock> clock_;
    mutable std::mutex mutex_;
    bool changedPortDone_ = false;
    bool changedAddressDone_ = false;
    bool cancelled_ = false;
    FoundServerCallback foundServerCallback_;
    DoneCallback doneCallback_;
    Clock::time_point resolveStart_ = now();
    // Unset until the end is known: a manual clock may stand at its epoch.
    boost::optional<Clock::time_point> resolveEnd_;
    Clock::time_point changedPortStart_ = now();
    boost::optional<Clock::time_point> changedPortEnd_;
    bool hairpin_ = false;
    bool genericNatAlg_ = false;
    boost::asio::ip::udp::resolver resolver_;
    std::set<UdpEndpoint> servers_;
    UdpEndpoint serverEndpoint_;
    UdpEndpoint mappedEndpoint_;
    UdpEndpoint changedPortEndpoint_;
    UdpEndpoint changedAddressEndpoint_;
    std::shared_ptr<StunSocket> socket_;
};

} // namespace stun
} // namespace zarvo
