/*
 * Builds a client and a device framing from the matching halves of one set of data-phase keys and
 * waits until both report themselves unique.
 */
#include "support/loopback_framing_pair.h"

#include "support/device_peer.h"
#include "support/threads_test_util.h"

#include <boost/asio/ip/address_v4.hpp>

namespace zarvo {

LoopbackFramingPair::LoopbackFramingPair()
    : LoopbackFramingPair(UdpDeviceTransceiver::create(
          "device-link", UdpDeviceTransceiver::Endpoint(boost::asio::ip::address_v4::loopback(), 0)))
{
}

LoopbackFramingPair::LoopbackFramingPair(const boost::shared_ptr<UdpDeviceTransceiver>& link) : deviceLink(link)
{
    // A null link leaves both framings null and ready() false, hence the checks in the destructor.
    if (!deviceLink)
        return;
    // Needs the device link first: the default one binds port 0, so the real port is known only
    // from its endpoint.
    clientLink = TransceiverUDP::create("client-link", true, deviceLink->localEndpoint());
    DataPhaseEnds ends = dataPhaseEnds(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    client = PacketFraming::create("client", true, ends.client, clientLink, nullptr, nullptr);
    device = PacketFraming::create("device", false, ends.device, deviceLink, nullptr, nullptr);
    ready_ = test::waitUntil([this] { return client->isUnique() && device->isUnique(); });
}

LoopbackFramingPair::~LoopbackFramingPair()
{
    if (client)
        client->framingClose();
    if (device)
        device->framingClose();
}

} // namespace zarvo
