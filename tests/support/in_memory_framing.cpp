/*
 * Carries stream packets between two framings in one process, with no socket between them. A send
 * settles the packet's fate by seeded random draws, rebuilds its data in received form and puts it
 * on the sender's strand, at once or after a timer. When it falls due, the strand hands it to the
 * peer's stream manager. The two sides know each other only by weak pointers, so the caller must
 * hold both ends of the pair.
 */
#include "support/in_memory_framing.h"

#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_decoder.h"
#include "comm/streaming/framingstreammanager.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <vector>

namespace zarvo {

namespace {

// The decrypted data of a received packet, as a CRYPTO payload gives it: an
// unencrypted data-phase payload (head, code, data, one fill byte that holds
// its count, room for the integrity sum), decoded like a received one.
std::shared_ptr<Payload> decryptedData(const OBuffer& data)
{
    static const boost::shared_ptr<CryptoContext> unencrypted = CryptoContext::createNullCrypto();
    const CryptoContext::code_t code = CryptoContext::CRYPT_W_NULL_DATA;
    const uint8_t fillCount = 1;
    const size_t length =
        Payload::headLength + sizeof code + data.used() + fillCount + CryptoContext::verificationLength(code);
    // Zero-filled, so the room for the integrity sum needs no write of its own. The length is
    // written in 16 bits: head, data and sum together must stay within 65535 bytes.
    auto bytes = std::make_shared<std::vector<uint8_t>>(length, 0);
    OBuffer out(bytes->data(), bytes->size());
    out.write(static_cast<uint8_t>(Payload::CRYPTO));
    out.write(uint8_t(0));
    out.write(static_cast<uint16_t>(length));
    out.write(code);
    out.write(data.start(), data.used());
    out.write(fillCount);
    return PayloadDecoder::create(IBuffer(bytes->data(), bytes->size()), unencrypted, 0, bytes);
}

std::shared_ptr<Packet> receivedForm(const OBuffer& data, uint16_t tag, const Framing::PayloadVector& payloads)
{
    auto packet = std::make_shared<Packet>(2, Header::DATA, NSI(), 0, tag);
    packet->payloads().push_back(decryptedData(data));
    // The sender's own payload objects, shared and not copied: a change to one after the send
    // would show at the receiver.
    for (const std::shared_ptr<Payload>& payload : payloads)
        packet->payloads().push_back(payload);
    return packet;
}

} // namespace

InMemoryFraming::Pair InMemoryFraming::createPair(const InMemoryChannel& channel, connect_t type)
{
    InMemoryChannel reverse = channel;
    // Gives the way back its own random series, so that the two ways do not lose the same packets
    // by number: seed 1 becomes 7920.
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
    // Set before the manager is told, so that a send made from its callbacks gets CLOSED. The peer
    // stays open, but what it sends here is discarded on delivery.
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
    // Counts pending deliveries, so a duplicated packet takes two places and a lost one none.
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
        // With reorderMs 5 the packet waits 1 to 5 ms more and later ones can overtake it.
        // reorderMs must not be 0 when reorder is above 0.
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
    // Keeps the sender alive until its packet is delivered, as the handler counts inFlight_ down;
    // the target is held weakly and may go first.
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
        // Posted even without a delay, so the peer's manager never runs inside the caller's send.
        boost::asio::post(strand_, deliver);
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(strand_, std::chrono::milliseconds(delayMs));
    // The handler holds the timer, whose destruction would otherwise cancel the wait.
    timer->async_wait([timer, deliver](const boost::system::error_code&) { deliver(); });
}

} // namespace zarvo
