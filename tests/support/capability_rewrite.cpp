/*
 * Parses the answer into a packet, changes the capability set in its payload and returns the
 * packet's new encoding.
 */
#include "support/capability_rewrite.h"

#include "comm/packet/packet.h"
#include "comm/packet/payloadcapability.h"
#include "support/handshake_peers.h"

namespace zarvo {

Bytes withCapability(const Bytes& answer, PeerCapability::Capability_t bit, bool on)
{
    const std::shared_ptr<Packet> packet = onWire(answer, Endpoint());
    std::shared_ptr<Payload> container;
    // A packet that can't be read, a null payload and one of another type all end as null here, so
    // one check covers them.
    const auto payload = packet->readPayloads()
                             ? std::dynamic_pointer_cast<PayloadCapability>(
                                   packet->getPayload(Payload::CAPABILITY, container))
                             : nullptr;
    if (!payload)
        return answer;
    PeerCapability capabilities;
    payload->getCapabilities(capabilities);
    capabilities.setCapability(bit, on);
    payload->setCapability(capabilities);
    const auto buffer = packet->getEncodedBuffer();
    // Without an encoded buffer the result is empty, not the old answer.
    return buffer ? Bytes(buffer->start(), buffer->start() + buffer->size()) : Bytes();
}

} // namespace zarvo
