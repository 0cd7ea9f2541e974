// Who may end a pending request with a packet that no session key protects:
// a bare notification, or any packet of an unencrypted (null crypto)
// connection. Only the connection's peer, or an address that has delivered a
// fresh packet of the peer (a device behind a rebound NAT), and only with the
// connection's session id; a relay connection is its own peer. A replay, a
// response or a retransmission makes no address the peer's.
#include "comm/framing/framingpacket.h"

#include "comm/framing/transceiverFB.h"
#include "comm/framing/transceiverUDP.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "support/device_peer.h"
#include "support/fallback_fakes.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"
#include "support/threads_test_util.h"
#include "support/udp_test_peer.h"
#include "util/zarvo_io_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <utility>
#include <vector>

namespace zarvo {
namespace {

using namespace std::chrono_literals;

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

const uint32_t injectedCode = 0x8009;
const Bytes requestData = {'p', 'i', 'n', 'g'};
const Bytes replyData = {'p', 'o', 'n', 'g'};
// The device's own reply, which ends the request when the injected packet was dropped.
const Bytes closingData = {'d', 'o', 'n', 'e'};
// Keep-alives with counters 1 and 2; the framing logs those it takes.
const Bytes earlierKeepAlive = {0, 0, 0, 0, 0, 0, 0, 1};
const Bytes markerKeepAlive = {0, 0, 0, 0, 0, 0, 0, 2};
const char* const markerTaken = "notify recv(ctrl): 8 bytes: KEEP_ALIVE[2]";
// The device's own numbers: its keep-alives before, then the marker.
const uint16_t firstNumber = 1;
const uint16_t markerNumber = 3;

enum class Path { UDP, RELAY };
// REBOUND: an address other than the peer's, where the device may answer from.
enum class From { PEER, STRANGER, REBOUND };
enum class Sent { NOTIFICATION, REPLY };
// What the device's keep-alives before the injected packet were, on the
// peer's address and then on the injecting one.
enum class Before {
    NOTHING,
    // The peer's, then the next one from the injecting address.
    IN_SEQUENCE,
    // The peer's, then the same bytes again from the injecting address.
    REPLAY,
    // The peer's, then the next number marked as a response.
    RESPONSE,
    // The peer's, then the next number as a retransmission.
    RETRANSMISSION,
    // Only from the injecting address: the first, or two in sequence.
    FIRST_OF_ITS_OWN,
    TWO_OF_ITS_OWN
};

// The device's side of the client framing's transport.
class DeviceSide
{
public:
    virtual ~DeviceSide() = default;
    virtual boost::shared_ptr<Transceiver> clientTransceiver() = 0;
    // Lets the client's transceiver connect, once the framing has asked it to.
    virtual void letConnect() {}
    // The next request the client sent, opened by the device's helper.
    virtual std::shared_ptr<Packet> nextRequest(CryptoHelper& device) = 0;
    virtual void send(From from, const Bytes& datagram) = 0;
};

std::shared_ptr<Packet> openedRequest(CryptoHelper& device, const Bytes& datagram)
{
    auto packet = receivedPacket(datagram);
    if (!packet->isHeaderValid() || !device.decryptOne(packet, CryptoHelper::FROM_PEER) ||
        packet->tag() == Framing::TAG_CONTROL)
        return {};
    return packet;
}

// A LAN UDP transceiver aimed at the peer's socket; two more sockets play a
// stranger and the device's address after a rebinding.
class UdpSide : public DeviceSide
{
public:
    boost::shared_ptr<Transceiver> clientTransceiver() override
    {
        return TransceiverUDP::create("notify", true, peer_.endpoint());
    }
    std::shared_ptr<Packet> nextRequest(CryptoHelper& device) override
    {
        // Keep-alives may come first.
        for (int datagrams = 0; datagrams < 10; ++datagrams) {
            UdpTestPeer::Datagram arrived;
            if (!peer_.receive(arrived, 2s))
                return {};
            client_ = arrived.sender;
            if (auto request = openedRequest(device, arrived.bytes))
                return request;
        }
        return {};
    }
    void send(From from, const Bytes& datagram) override
    {
        UdpTestPeer& socket = from == From::PEER ? peer_ : from == From::STRANGER ? stranger_ : rebound_;
        socket.send(datagram, client_);
    }

private:
    UdpTestPeer peer_;
    UdpTestPeer stranger_;
    UdpTestPeer rebound_;
    UdpTestPeer::UdpEndpoint client_;
};

// A relay transceiver over one scripted relay connection: whatever arrives
// comes through the relay.
class RelaySide : public DeviceSide
{
public:
    ~RelaySide() override { io_->stop(); }
    boost::shared_ptr<Transceiver> clientTransceiver() override
    {
        return TransceiverFB::create("notify", {relay_}, true);
    }
    void letConnect() override { relay_->completeConnect({}); }
    std::shared_ptr<Packet> nextRequest(CryptoHelper& device) override
    {
        std::shared_ptr<Packet> request;
        test::waitUntil([&] {
            const std::vector<Bytes> sent = relay_->sent();
            for (; !request && opened_ < sent.size(); ++opened_)
                request = openedRequest(device, sent[opened_]);
            return request != nullptr;
        });
        return request;
    }
    void send(From, const Bytes& datagram) override { relay_->deliver(datagram); }

private:
    std::shared_ptr<ZarvoIoService> io_ = ZarvoIoService::createStarted("relay fake", 1);
    boost::shared_ptr<FakeFallbackConnection> relay_ = FakeFallbackConnection::create(io_->getIoService(), "relay");
    size_t opened_ = 0;
};

// The device's keep-alives that go before the injected packet, and where from.
std::vector<std::pair<From, Bytes>> earlierPackets(Before before, From from, const CryptoHelper& device,
                                                   const NSI& nsi)
{
    const uint16_t next = firstNumber + 1;
    const Bytes first =
        deviceDataPacket(device, device.nsi(), {Framing::TAG_CONTROL, firstNumber}, earlierKeepAlive);
    const auto keepAlive = [&](DeviceHeader header) {
        return std::make_pair(from, deviceDataPacket(device, nsi, header, earlierKeepAlive));
    };
    switch (before) {
    case Before::NOTHING:
        return {};
    case Before::IN_SEQUENCE:
        return {{From::PEER, first}, keepAlive({Framing::TAG_CONTROL, next})};
    case Before::REPLAY:
        return {{From::PEER, first}, {from, first}};
    case Before::RESPONSE:
        return {{From::PEER, first}, keepAlive({Framing::TAG_CONTROL, next, 0, Header::responseFlag})};
    case Before::RETRANSMISSION:
        return {{From::PEER, first}, keepAlive({Framing::TAG_CONTROL, next, 1})};
    case Before::FIRST_OF_ITS_OWN:
        return {keepAlive({Framing::TAG_CONTROL, firstNumber})};
    case Before::TWO_OF_ITS_OWN:
        return {keepAlive({Framing::TAG_CONTROL, firstNumber}), keepAlive({Framing::TAG_CONTROL, next})};
    }
    return {};
}

Bytes codeBytes(uint32_t code)
{
    return {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
}

struct Reply
{
    Framing::result_t result;
    Bytes bytes;
};

bool operator==(const Reply& a, const Reply& b) { return a.result == b.result && a.bytes == b.bytes; }

std::ostream& operator<<(std::ostream& os, const Reply& reply)
{
    os << "result " << reply.result << ", bytes";
    for (uint8_t byte : reply.bytes)
        os << ' ' << int(byte);
    return os;
}

struct Row
{
    const char* name;
    Path path;
    CryptoContext::code_t dataCode;
    Sent sent;
    bool ownSession;
    From from;
    Before before;
    bool accepted;
};

// Runs one request that the row's packet tries to end. Once the framing has
// handled that packet (a keep-alive after it has arrived), the device sends
// its own reply; gives how the request ended.
Reply requestEndedBy(const Row& row)
{
    PacketLogLevel controlMessages(Log::FRAMING, LogMask::user1);
    LogCapture log;
    const DataPhaseEnds ends = dataPhaseEnds(row.dataCode);
    std::unique_ptr<DeviceSide> side;
    if (row.path == Path::UDP)
        side = std::make_unique<UdpSide>();
    else
        side = std::make_unique<RelaySide>();
    const boost::shared_ptr<Transceiver> transceiver = side->clientTransceiver();
    const bool relay = row.path == Path::RELAY;
    auto framing = PacketFraming::create("notify", true, ends.client, relay ? nullptr : transceiver,
                                         relay ? transceiver : nullptr, nullptr);
    side->letConnect();
    EXPECT_TRUE(test::waitUntil([&] { return framing->isUnique(); }));

    auto pending = std::async(std::launch::async, [framing] {
        uint8_t buffer[64] = {};
        std::copy(requestData.begin(), requestData.end(), buffer);
        size_t replyLength = 0;
        const Framing::result_t result =
            framing->sendRecv(buffer, sizeof buffer, requestData.size(), replyLength, 3000, 3000);
        return Reply{result, Bytes(buffer, buffer + replyLength)};
    });
    const std::shared_ptr<Packet> request = side->nextRequest(*ends.device);
    EXPECT_TRUE(request);
    if (request) {
        const NSI own = ends.device->nsi();
        const NSI nsi = row.ownSession ? own : NSI{own.cp + 1, own.sp, 0};
        for (const auto& earlier : earlierPackets(row.before, row.from, *ends.device, nsi))
            side->send(earlier.first, earlier.second);
        side->send(row.from, row.sent == Sent::NOTIFICATION
                                 ? bareNotification(nsi, injectedCode, 0)
                                 : deviceDataPacket(*ends.device, nsi, {0, request->sequence()}, replyData));
        side->send(From::PEER,
                   deviceDataPacket(*ends.device, own, {Framing::TAG_CONTROL, markerNumber}, markerKeepAlive));
        EXPECT_TRUE(test::waitUntil([&] { return log.contains(markerTaken); }));
        // A reply, not a notification: a newer notification would replace a pending one.
        side->send(From::PEER, deviceDataPacket(*ends.device, own, {0, request->sequence()}, closingData));
    }
    const bool ended = pending.wait_for(5s) == std::future_status::ready;
    framing->framingClose();
    EXPECT_TRUE(ended);
    return pending.get();
}

TEST(PacketFramingSender, OnlyThePeerEndsARequestWithoutTheSessionKey)
{
    const auto aes = CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;
    const auto none = CryptoContext::CRYPT_W_NULL_DATA;
    const Row rows[] = {
        {"a notification of another session from the peer", Path::UDP, aes, Sent::NOTIFICATION, false, From::PEER,
         Before::NOTHING, false},
        {"a notification from a stranger", Path::UDP, aes, Sent::NOTIFICATION, true, From::STRANGER, Before::NOTHING,
         false},
        {"a notification from the peer", Path::UDP, aes, Sent::NOTIFICATION, true, From::PEER, Before::NOTHING, true},
        {"a notification from where the device answers after a rebinding", Path::UDP, aes, Sent::NOTIFICATION, true,
         From::REBOUND, Before::IN_SEQUENCE, true},
        {"a notification from where a packet of the device was replayed", Path::UDP, aes, Sent::NOTIFICATION, true,
         From::STRANGER, Before::REPLAY, false},
        {"a notification from where a response came", Path::UDP, aes, Sent::NOTIFICATION, true, From::REBOUND,
         Before::RESPONSE, false},
        {"a notification from where a retransmission came", Path::UDP, aes, Sent::NOTIFICATION, true, From::REBOUND,
         Before::RETRANSMISSION, false},
        {"a notification from where the first packet of the device came", Path::UDP, aes, Sent::NOTIFICATION, true,
         From::REBOUND, Before::FIRST_OF_ITS_OWN, false},
        {"an authenticated reply from a new address", Path::UDP, aes, Sent::REPLY, true, From::STRANGER,
         Before::NOTHING, true},
        {"an authenticated reply from where a packet of the device was replayed", Path::UDP, aes, Sent::REPLY, true,
         From::STRANGER, Before::REPLAY, true},
        {"a notification over a relay", Path::RELAY, aes, Sent::NOTIFICATION, true, From::PEER, Before::NOTHING, true},
        {"a notification of another session over a relay", Path::RELAY, aes, Sent::NOTIFICATION, false, From::PEER,
         Before::NOTHING, false},
        {"an unencrypted reply from a stranger", Path::UDP, none, Sent::REPLY, true, From::STRANGER, Before::NOTHING,
         false},
        {"an unencrypted reply from the peer", Path::UDP, none, Sent::REPLY, true, From::PEER, Before::NOTHING, true},
        {"an unencrypted reply of another session from the peer", Path::UDP, none, Sent::REPLY, false, From::PEER,
         Before::NOTHING, false},
        {"an unencrypted notification from a stranger", Path::UDP, none, Sent::NOTIFICATION, true, From::STRANGER,
         Before::NOTHING, false},
        // Its one keep-alive has nothing before it to be in sequence with.
        {"an unencrypted reply from a new address that sent before", Path::UDP, none, Sent::REPLY, true,
         From::REBOUND, Before::FIRST_OF_ITS_OWN, false},
        {"an unencrypted reply from where the device answers, after a packet in sequence", Path::UDP, none,
         Sent::REPLY, true, From::REBOUND, Before::TWO_OF_ITS_OWN, true},
        {"an unencrypted reply from where the device answers after a rebinding", Path::UDP, none, Sent::REPLY, true,
         From::REBOUND, Before::IN_SEQUENCE, true},
        {"an unencrypted reply from where a packet of the device was replayed", Path::UDP, none, Sent::REPLY, true,
         From::STRANGER, Before::REPLAY, false},
        {"an unencrypted reply of another session from a stranger with packets in sequence", Path::UDP, none,
         Sent::REPLY, false, From::STRANGER, Before::TWO_OF_ITS_OWN, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Reply injected = row.sent == Sent::NOTIFICATION ? Reply{Framing::EXCEPTION, codeBytes(injectedCode)}
                                                              : Reply{Framing::OK, replyData};
        const Reply closing{Framing::OK, closingData};
        EXPECT_EQ(row.accepted ? injected : closing, requestEndedBy(row));
    }
}

} // namespace
} // namespace zarvo
