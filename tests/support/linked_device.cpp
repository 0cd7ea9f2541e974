#include "support/device_peer.h"

#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "support/packet_fixtures.h"

namespace zarvo {

namespace {

const NSI testSession{7, 9, 0};

} // namespace

std::pair<boost::shared_ptr<CryptoHelper>, boost::shared_ptr<CryptoHelper>> aesHelperPair()
{
    const auto contexts = aesContextPair();
    return {CryptoHelper::createHelper(contexts.first, testSession, Header::currentVersion),
            CryptoHelper::createHelper(contexts.second, testSession, Header::currentVersion)};
}

std::pair<boost::shared_ptr<CryptoHelper>, boost::shared_ptr<CryptoHelper>> nullHelperPair()
{
    return {CryptoHelper::createHelper(CryptoContext::createNullCrypto(), testSession, Header::currentVersion),
            CryptoHelper::createHelper(CryptoContext::createNullCrypto(), testSession, Header::currentVersion)};
}

DevicePeer::DevicePeer(const boost::shared_ptr<CryptoHelper>& helper, const boost::shared_ptr<FakeTransceiver>& end)
    : helper_(helper), end_(end)
{
}

bool DevicePeer::receive(Received& out, std::chrono::milliseconds wait)
{
    Bytes bytes;
    return end_->takeArrived(bytes, wait) && open(bytes, out);
}

bool DevicePeer::open(const Bytes& bytes, Received& out)
{
    const std::shared_ptr<Packet> packet = Packet::create(bytes);
    if (!packet->isHeaderValid() || !helper_->decryptOne(packet))
        return false;
    const auto crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    if (!crypto || !crypto->getData())
        return false;
    out.tag = packet->tag();
    out.seq = packet->sequence();
    out.retrans = packet->getHeaderRetrans();
    out.data = *crypto->getData();
    return true;
}

DevicePeer::Bytes DevicePeer::seal(uint16_t tag, const Bytes& data, const uint16_t* seq, const Payloads::List& extra)
{
    uint16_t used = 0;
    const std::shared_ptr<Packet> packet = helper_->encryptPacket(data.data(), data.size(), tag, extra, seq, 0, used);
    if (!packet)
        return {};
    const auto& out = packet->getOBuffer();
    return Bytes(out->start(), out->start() + out->size());
}

void DevicePeer::send(uint16_t tag, const Bytes& data, const uint16_t* seq, const Payloads::List& extra)
{
    sendRaw(seal(tag, data, seq, extra));
}

void DevicePeer::sendNotification(uint32_t code, uint16_t tag)
{
    Packet packet(helper_->protocolVersion(), Header::DATA, helper_->nsi(), 0, tag);
    packet.insertPayload(std::make_shared<PayloadNotify>(code, 0, nullptr));
    packet.encode();
    const auto& out = packet.getOBuffer();
    sendRaw(Bytes(out->start(), out->start() + out->size()));
}

void DevicePeer::sendRaw(const Bytes& bytes) { end_->sendToPeer(bytes); }

} // namespace zarvo
