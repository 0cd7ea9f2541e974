#include "support/in_memory_framing.h"

#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/streaming/framingstreammanager.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <vector>

namespace zarvo {

namespace {

// The decrypted data of a received packet, as a CRYPTO payload gives it.
class DecryptedData : public PayloadCrypto
{
public:
    explicit DecryptedData(std::vector<uint8_t> bytes)
        : PayloadCrypto(CryptoContext::CRYPT_W_NULL_DATA, boost::shared_ptr<CryptoContext>()),
          data_(std::make_shared<std::vector<uint8_t>>(std::move(bytes)))
    {
    }
    DataPtr getData() const override { return data_; }

private:
    DataPtr data_;
};

std::shared_ptr<Packet> receivedForm(const OBuffer& data, uint16_t tag, const Framing::PayloadVector& payloads)
{
    auto packet = std::make_shared<Packet>(2, Header::DATA, NSI(), 0, tag);
    packet->payloads().push_back(std::make_shared<DecryptedData>(
        std::vector<uint8_t>(data.start(), data.start() + data.used())));
    for (const std::shared_ptr<Payload>& payload : payloads)
        packet->payloads().push_back(payload);
    return packet;
}

} // namespace

InMemoryFraming::Pair InMemoryFraming::createPair(const InMemoryChannel& channel, connect_t type)
{
    InMemoryChannel reverse = channel;
    reverse.seed = channel.seed * 7919 + 1;
    boost::shared_ptr<InMemoryFraming> client(new InMemoryFraming("memory-client", true, channel, type));
    boost::shared_ptr<InMemoryFraming> device(new InMemoryFraming("memory-device", false, reverse, type));
    client->peer_ = device;
    device->peer_ = client;
    return Pair(client, device);
}

InMemoryFraming::InMemoryFraming(const std::string& name, bool clientRole, const InMemoryChannel& channel,
                                 connect_t type)
    : Framing("InMemory", name.c_str(), clientRole), type_(type), channel_(channel), random_(channel.seed),
      strand_(boost::asio::make_strand(ZarvoIoServiceSingleton::instance()))
{
}

Framing::result_t InMemoryFraming::framingClose()
{
    closed_ = true;
    if (boost::shared_ptr<FramingStreamManager> manager = getStreamManager()) {
        manager->stopListen();
        manager->framingClosed();
    }
    return OK;
}

Framing::result_t InMemoryFraming::send(const OBuffer& data, uint16_t tag, bool internal, PayloadVector& payloads)
{
    if (closed_)
        return CLOSED;
    if (!isSendTagAllowed(tag, internal))
        return INV_OP;
    boost::shared_ptr<InMemoryFraming> peer = peer_.lock();
    if (!peer)
        return SEND_FAIL;
    if (channel_.queueCap != 0 && inFlight_ >= channel_.queueCap)
        return SEND_BUSY;
    ++sent_;
    bool lost, duplicated;
    unsigned delay = channel_.delayMs;
    {
        std::lock_guard<std::mutex> lock(randomMutex_);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        lost = chance(random_) < channel_.loss;
        duplicated = chance(random_) < channel_.duplicate;
        if (chance(random_) < channel_.reorder)
            delay += 1 + random_() % channel_.reorderMs;
    }
    if (lost) {
        ++dropped_;
        return OK;
    }
    std::shared_ptr<Packet> packet = receivedForm(data, tag, payloads);
    deliverLater(peer, packet, delay);
    if (duplicated)
        deliverLater(peer, packet, delay + 1);
    return OK;
}

void InMemoryFraming::deliverLater(const boost::shared_ptr<InMemoryFraming>& peer, std::shared_ptr<Packet> packet,
                                   unsigned delayMs)
{
    ++inFlight_;
    boost::weak_ptr<InMemoryFraming> weakPeer = peer;
    boost::shared_ptr<InMemoryFraming> self = shared_from_this();
    auto deliver = [self, weakPeer, packet] {
        --self->inFlight_;
        boost::shared_ptr<InMemoryFraming> target = weakPeer.lock();
        if (!target || target->closed_ || !isStreamTag(packet->tag()))
            return;
        if (boost::shared_ptr<FramingStreamManager> manager = target->getStreamManager())
            manager->put(target, packet);
    };
    if (delayMs == 0) {
        boost::asio::post(strand_, deliver);
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(strand_, std::chrono::milliseconds(delayMs));
    timer->async_wait([timer, deliver](const boost::system::error_code&) { deliver(); });
}

} // namespace zarvo
