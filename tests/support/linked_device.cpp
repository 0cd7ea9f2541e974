/*
 * Wires a client packet framing to one end of a joined fake transceiver pair and plays the device
 * at the other end. Packets the framing sent are taken from the device's end and decrypted by
 * open; replies are encrypted by seal and leave through sendRaw, which a bare notification reaches
 * without encryption. One crypto helper serves both directions, so its keys must match those of
 * the framing's helper.
 */
#include "support/linked_device.h"

#include "comm/framing/framingpacket.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "support/device_peer.h"

namespace zarvo {

LinkedFraming linkedFraming(const std::string& name, const boost::shared_ptr<CryptoHelper>& clientHelper,
                            FakeTransceiver::Settings settings, bool asRelay)
{
    // Overrides whatever the caller set; settings is a copy, so the caller's object stays as it
    // was.
    settings.connectAtOnce = true;
    LinkedFraming linked;
    linked.client = FakeTransceiver::create(name, settings);
    linked.deviceEnd = FakeTransceiver::create("device", {});
    FakeTransceiver::join(linked.client, linked.deviceEnd);
    linked.framing = PacketFraming::create(name.c_str(), true, clientHelper, asRelay ? nullptr : linked.client,
                                           asRelay ? linked.client : nullptr, nullptr);
    return linked;
}

LinkedDevice::LinkedDevice(const boost::shared_ptr<CryptoHelper>& helper, const boost::shared_ptr<FakeTransceiver>& end)
    : helper_(helper), end_(end)
{
}

bool LinkedDevice::receive(Received& out, std::chrono::milliseconds wait)
{
    Bytes bytes;
    // False means either that nothing arrived within the wait or that the packet did not open; the
    // caller cannot tell which.
    return end_->takeArrived(bytes, wait) && open(bytes, out);
}

bool LinkedDevice::open(const Bytes& bytes, Received& out)
{
    const std::shared_ptr<Packet> packet = receivedPacket(bytes);
    if (!packet->isHeaderValid() || !helper_->decryptOne(packet, CryptoHelper::FROM_PEER))
        return false;
    const auto crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    if (!crypto || !crypto->getData())
        return false;
    // Filled only after every check has passed, so a failed call leaves out unchanged.
    out.tag = packet->tag();
    out.seq = packet->sequence();
    out.retrans = packet->getHeaderRetrans();
    out.data = *crypto->getData();
    return true;
}

std::vector<LinkedDevice::Bytes> LinkedDevice::controlMessages(const std::vector<Bytes>& packets)
{
    std::vector<Bytes> messages;
    for (const Bytes& bytes : packets) {
        Received received;
        // Packets that do not open or carry another tag are skipped, so positions in the result
        // need not match those in packets.
        if (open(bytes, received) && received.tag == Framing::TAG_CONTROL)
            messages.push_back(received.data);
    }
    return messages;
}

LinkedDevice::Bytes LinkedDevice::seal(uint16_t tag, const Bytes& data, const uint16_t* seq,
                                       const Payloads::List& extra)
{
    uint16_t used = 0;
    return wireBytes(helper_->encryptPacket(data.data(), data.size(), tag, extra, seq, 0, used));
}

void LinkedDevice::send(uint16_t tag, const Bytes& data, const uint16_t* seq, const Payloads::List& extra)
{
    sendRaw(seal(tag, data, seq, extra));
}

void LinkedDevice::sendNotification(uint32_t code) { sendRaw(bareNotification(helper_->nsi(), code, 0)); }

void LinkedDevice::sendRaw(const Bytes& bytes) { end_->sendToPeer(bytes); }

} // namespace zarvo
