// Two real packet framings over UDP under 0x230A, each keyed for its role:
// the client's over a LAN TransceiverUDP aimed at the device's port, the
// device's (client role false) over a UdpDeviceTransceiver. Both close when
// the pair goes.
#pragma once

#include "comm/framing/framingpacket.h"
#include "comm/framing/transceiverUDP.h"
#include "support/udp_device_transceiver.h"

#include <boost/shared_ptr.hpp>

namespace zarvo {

class LoopbackFramingPair
{
public:
    // The device side on 127.0.0.1.
    LoopbackFramingPair();
    // The device side on a transceiver made elsewhere, for example in
    // another network namespace; the client aims at its bound endpoint.
    explicit LoopbackFramingPair(const boost::shared_ptr<UdpDeviceTransceiver>& deviceLink);
    ~LoopbackFramingPair();
    LoopbackFramingPair(const LoopbackFramingPair&) = delete;
    LoopbackFramingPair& operator=(const LoopbackFramingPair&) = delete;

    // Both framings exist and have settled.
    bool ready() const { return ready_; }

    boost::shared_ptr<UdpDeviceTransceiver> deviceLink;
    boost::shared_ptr<TransceiverUDP> clientLink;
    boost::shared_ptr<PacketFraming> client;
    boost::shared_ptr<PacketFraming> device;

private:
    bool ready_ = false;
};

} // namespace zarvo
