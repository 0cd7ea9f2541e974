// StatisticsMessageClient: the statistics report of one connect attempt. The
// connect, the race and the framing fill it in; whoever ends the attempt
// calls sendStatisticsMessage, which builds the type-31 datagram and posts
// the message to the client peer's statistics automaton, which sends it to the
// device's statistics service. The report is sent once. It has no lock: its
// fields are set before that single send.
#pragma once

#include "comm/packet/nsi.h"
#include "comm/packet/stats_info.h"
#include "framework/udpmessage.h"
#include "util/stun/stun_result.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

class AutomataList;

namespace zarvo {

class Packet;
class PayloadSystemInfo;
struct RendezvousStats;

class StatisticsMessageClient : public UDPMessage, public boost::enable_shared_from_this<StatisticsMessageClient>
{
public:
    // Connection types, as the connect statistics carry them.
    static constexpr uint8_t CONNECTING = ZP_CONNECTION_TYPE_CONNECTING;
    static constexpr uint8_t LOCAL = ZP_CONNECTION_TYPE_LOCAL;
    static constexpr uint8_t P2P = ZP_CONNECTION_TYPE_P2P;
    static constexpr uint8_t TCP_RELAY = ZP_CONNECTION_TYPE_TCP_RELAY;

    // Event codes this client reports.
    static constexpr uint8_t CLIENT_CONNECTION_OPEN = 4;
    static constexpr uint8_t CLIENT_CONNECTION_FAIL = 5;

    // The statistics automaton's id.
    static AutomataId automataId() { return AutomataId('d', 1, 0); }

    // The device id is the host that receives the datagram.
    static boost::shared_ptr<StatisticsMessageClient> create(const std::string& deviceId,
                                                             const std::shared_ptr<AutomataList>& list);
    StatisticsMessageClient(const std::string& deviceId, const std::shared_ptr<AutomataList>& list);
    ~StatisticsMessageClient() override;

    uint32_t messageBufferSize() const override;
    boost::shared_ptr<unsigned char[]> toBuffer() const override;

    virtual void setConnectionType(uint8_t connectionType);
    virtual void setRendezvousStats(const boost::shared_ptr<RendezvousStats>& stats);
    // Builds and encodes the datagram, then posts this message.
    virtual void sendStatisticsMessage(uint8_t eventCode);

    void setNSI(const NSI& nsi) { nsi_ = nsi; }
    void setCPId(const std::string& clientId) { clientId_ = clientId; }
    void setStunResult(const stun::StunResult& result) { stunResult_ = result; }
    void addSystemInfo(const std::shared_ptr<StatsInfo>& record);
    // Replaces the datagram with the packet's encoding; false, keeping the
    // datagram, when the packet does not encode.
    bool init(const std::shared_ptr<Packet>& packet);

    const std::string& deviceId() const { return deviceId_; }
    // Whole milliseconds from one time to another, truncated, in 32 bits.
    static uint32_t elapsedMilliseconds(const boost::posix_time::ptime& from, const boost::posix_time::ptime& to);
    // The packet that sendStatisticsMessage encodes, made at the given time.
    std::shared_ptr<Packet> buildPacket(uint8_t eventCode, const boost::posix_time::ptime& now);

private:
    boost::shared_ptr<unsigned char[]> datagram_;
    uint32_t datagramLength_;
    const std::string deviceId_;
    const boost::posix_time::ptime created_;
    std::shared_ptr<AutomataList> list_;
    NSI nsi_;
    std::string clientId_;
    uint8_t connectionType_;
    boost::shared_ptr<RendezvousStats> rendezvousStats_;
    std::shared_ptr<PayloadSystemInfo> systemInfo_;
    stun::StunResult stunResult_;
};

} // namespace zarvo
