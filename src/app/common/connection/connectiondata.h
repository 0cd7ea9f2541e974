// The result record of a connect to a device: how it was reached, and what a
// framing needs to talk to it (relay connections, crypto helper, session id,
// the device's capabilities, the statistics client). Filled by the connect
// automata while the caller waits, read by the caller afterwards.
#pragma once

#include "comm/packet/nsi.h"
#include "comm/packet/peercapability.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

namespace zarvo {

class CryptoHelper;
class FallbackConnection;
class Framing;
class StatisticsMessageClient;

class ConnectionData
{
public:
    enum connect_t : uint32_t { FAILURE = 0, UDT = 1, TCP = 2, UDP = 3 };
    typedef std::set<boost::shared_ptr<FallbackConnection>> FallbackSet;

    explicit ConnectionData(const boost::shared_ptr<CryptoHelper>& cryptoHelper);
    virtual ~ConnectionData();

    // The framing over this connection, named after the NSI and the text.
    virtual boost::shared_ptr<Framing> createFraming(const char* text);
    // The NSI and the flags PROTO, FB, DIRECT, CRYPTO and NULLCRYPTO.
    virtual void print(std::ostream& os) const;

    // "FAILURE", "UDT", "TCP", "UDP", or the number for any other value.
    static std::string connectResultStr(connect_t result);

    // True without a crypto helper, else the helper's own answer.
    bool hasNullCrypto() const;
    // True when a direct endpoint was recorded; only then is it copied out
    // through endpoint, when one is given.
    bool directlyConnected(boost::asio::ip::udp::endpoint* endpoint = nullptr) const;
    void setAdditional(const NSI& nsi, uint8_t protocolFlag, const PeerCapability& capability);
    // A copy of the relay connections.
    FallbackSet fbs() const { return fbs_; }
    // Adds the connections not yet held.
    void addFbs(const FallbackSet& connections);

    const NSI& nsi() const { return nsi_; }
    // 1 when the handshake received the device's program version.
    uint8_t protocolFlag() const { return protocolFlag_; }
    const PeerCapability& peerCapability() const { return peerCapability_; }
    const boost::shared_ptr<CryptoHelper>& cryptoHelper() const { return cryptoHelper_; }
    void setCryptoHelper(const boost::shared_ptr<CryptoHelper>& helper) { cryptoHelper_ = helper; }
    const boost::asio::ip::udp::endpoint& directEndpoint() const { return directEndpoint_; }
    void setDirectEndpoint(const boost::asio::ip::udp::endpoint& endpoint) { directEndpoint_ = endpoint; }
    const boost::shared_ptr<StatisticsMessageClient>& statistics() const { return statistics_; }
    void setStatistics(const boost::shared_ptr<StatisticsMessageClient>& client) { statistics_ = client; }

private:
    FallbackSet fbs_;
    boost::shared_ptr<CryptoHelper> cryptoHelper_;
    NSI nsi_;
    uint8_t protocolFlag_;
    PeerCapability peerCapability_;
    boost::asio::ip::udp::endpoint directEndpoint_;
    boost::shared_ptr<StatisticsMessageClient> statistics_;
};

} // namespace zarvo
