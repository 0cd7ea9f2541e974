// StatisticsMessageClient: the statistics report of one connect attempt. The
// framing tells it how the device was reached and whether the connect
// succeeded; the report is sent once, by whoever ends the attempt.
#pragma once

#include "comm/packet/stats_info.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace zarvo {

struct RendezvousStats;

class StatisticsMessageClient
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

    virtual ~StatisticsMessageClient() = default;

    virtual void setConnectionType(uint8_t connectionType) = 0;
    virtual void setRendezvousStats(const boost::shared_ptr<RendezvousStats>& stats) = 0;
    virtual void sendStatisticsMessage(uint8_t eventCode) = 0;
};

} // namespace zarvo
