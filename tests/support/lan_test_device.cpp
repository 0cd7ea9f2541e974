/*
 * Plays the device's side of the LAN connect exchanges on three loopback sockets. A received
 * datagram goes first to the data-phase interceptor, if one is set; otherwise the default answers
 * are worked out from its socket and header type, cut short if asked, and offered to the test's
 * script, which may replace them. The pre-shared-key exchange needs its two requests in order:
 * U_CONNECT_PSK sets up the handshake values, and U_VERIFY_PSK checks against them and makes the
 * data context. That state and the discovery announcement are shared with the test under one
 * mutex, while the simple settings are atomics.
 */
#include "support/lan_test_device.h"

#include "comm/local_connection/lc_packet_util.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"

#include <algorithm>
#include <array>
#include <future>
#include <random>

namespace zarvo_test {

using zarvo::Header;
using zarvo::Payload;

namespace {

// Appends the value with its highest byte first: 0x161 becomes 00 00 01 61.
void putU32(LanTestDevice::Bytes& bytes, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(uint8_t(value >> shift));
}

// Puts the payload head before the body. The 16-bit length at bytes 2 and 3 counts the head as
// well, and byte 1 stays 0.
LanTestDevice::Bytes payload(uint8_t type, const LanTestDevice::Bytes& body)
{
    const size_t length = Payload::headLength + body.size();
    LanTestDevice::Bytes bytes(length);
    bytes[0] = type;
    bytes[2] = uint8_t(length >> 8);
    bytes[3] = uint8_t(length);
    std::copy(body.begin(), body.end(), bytes.begin() + Payload::headLength);
    return bytes;
}

// Tags, framing connect and asynchronous connect, under the one code the
// LAN exchanges use.
constexpr uint32_t deviceCapabilityBits = 0x161;
constexpr uint16_t aesCbcHmacSha256 = 0x230A;
// The data-phase socket's receive buffer: what kcptun, the tunnels'
// yardstick, asks for by default (its --sockbuf), and more than a stream
// window of 1000 segments of 1400 bytes. With the system's default a burst
// of the client's segments overflows it, and the stream measured waits for
// retransmissions that a device sized for its window never causes.
constexpr int dataPhaseReceiveBuffer = 4 << 20;
// The fixed fields of a discovery answer and the device id's terminator.
constexpr size_t shortestDiscoveryAnswer = 20;

} // namespace

// The endpoints stand in the order of the socket constants devicePort, otherPort and
// discoveryPort; port 0 lets the system choose. The id is read from deviceId_ from here on, since
// the parameter has been moved from.
LanTestDevice::LanTestDevice(std::string deviceId, std::array<uint8_t, 16> key, uint16_t discoveryPort)
    : deviceId_(std::move(deviceId)), keyContext_(zarvo::CryptoContext::create()),
      responder_({udpEndpoint("127.0.0.1", 0), udpEndpoint("127.0.0.1", 0), udpEndpoint("127.0.0.1", discoveryPort)})
{
    announcedId_ = deviceId_;
    keyContext_->initUzarvoSharedKey(false, deviceId_, key);
    // Unchecked: a refused size slows only bulk flows down.
    responder_.requestReceiveBuffer(devicePort, dataPhaseReceiveBuffer);
    // Comes last, when the id and the key context are ready, because the default answers use both.
    // The script holds this object's address, and responder_, declared last, is the first member
    // destroyed.
    setScript({});
}

std::array<uint8_t, 16> LanTestDevice::testKey()
{
    std::array<uint8_t, 16> key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(0x40 + i);
    return key;
}

// Gives a copy. From a U_CONNECT_PSK request with a new client nonce on, it holds that exchange's
// nonces; the client's random joins them only when U_VERIFY_PSK is accepted.
zarvo::SharedKeyHandshake LanTestDevice::handshake() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handshake_;
}

// Null again as soon as a client opens an exchange with a new nonce. A pointer fetched earlier
// keeps its old context alive.
boost::shared_ptr<zarvo::CryptoContext> LanTestDevice::dataContext() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dataContext_;
}

// Uses the device's own id, even when setDiscoveryAnswer has made the discovery answers announce
// another.
zarvo::LocalDiscoveredPeer LanTestDevice::discovered(const zarvo::MicroInfo& info) const
{
    zarvo::LocalDiscoveredPeer peer;
    peer.deviceId = deviceId_;
    peer.peerType = zarvo::LocalDiscoveredPeer::MicroDevice;
    peer.endpoint = endpoint();
    peer.deviceInfo = info;
    return peer;
}

void LanTestDevice::setScript(Script script)
{
    responder_.setScript([this, script](const Received& received) {
        // Worked out before the script is asked, so the handshake state moves on even when the
        // script, or silence(), throws the answers away.
        Replies defaults = defaultAnswers(received);
        return script ? script(received, defaults) : defaults;
    });
}

void LanTestDevice::setDataPhase(DataPhase handler, StunResponder::BatchEnd batchEnd)
{
    if (!handler) {
        responder_.setInterceptor({});
        return;
    }
    responder_.setInterceptor(
        [handler](size_t socket, const UdpEndpoint& from, Bytes& bytes) {
            // The length is tested before the type byte at offset 8 is read. A false return leaves
            // the bytes unmoved, so the datagram is still whole for the record and the script.
            if (socket != devicePort || bytes.size() < Header::fixedLength || bytes[8] != Header::DATA)
                return false;
            handler(from, std::move(bytes));
            return true;
        },
        std::move(batchEnd));
}

void LanTestDevice::silence()
{
    // A script that returns no replies, not an empty script, which would bring the default answers
    // back.
    setScript([](const Received&, const Replies&) { return Replies(); });
}

void LanTestDevice::setDiscoveryAnswer(const std::string& id, const zarvo::MicroInfo& info)
{
    // The id and the info change under one lock, so no answer pairs the new id with the old info.
    std::lock_guard<std::mutex> lock(mutex_);
    announcedId_ = id;
    announcedInfo_ = info;
}

// Keeps what came in on the device port and on the other port. Data-phase datagrams that a handler
// took were not recorded and are missing here.
std::vector<LanTestDevice::Received> LanTestDevice::connectDatagrams() const
{
    std::vector<Received> matching;
    for (const Received& received : responder_.received())
        if (received.socket != discoveryPort)
            matching.push_back(received);
    return matching;
}

// Datagrams shorter than a header are left out, as they have no type byte to trust at offset 8.
std::vector<LanTestDevice::Received> LanTestDevice::receivedOfType(Header::type_t type) const
{
    std::vector<Received> matching;
    for (const Received& received : connectDatagrams())
        if (received.bytes.size() >= Header::fixedLength && received.bytes[8] == type)
            matching.push_back(received);
    return matching;
}

// Announces 127.0.0.1 and the device port, then the id and the info items.
LanTestDevice::Bytes LanTestDevice::discoveryAnswer(const std::string& id, const zarvo::MicroInfo& info,
                                                    uint16_t port)
{
    // The 16 bytes here and the 3 of port and type make 19; an empty id adds only its terminator,
    // which gives shortestDiscoveryAnswer. With the id "lan-device" and no info the answer has 30
    // bytes.
    Bytes answer = {0x00, 0x80, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1};
    answer.insert(answer.end(), {uint8_t(port >> 8), uint8_t(port), zarvo::LocalDiscoveredPeer::MicroDevice});
    answer.insert(answer.end(), id.begin(), id.end());
    answer.push_back(0);
    for (const auto& item : info) {
        answer.push_back(item.first);
        answer.insert(answer.end(), item.second.begin(), item.second.end());
        answer.push_back(0);
    }
    return answer;
}

LanTestDevice::Replies LanTestDevice::answerDiscovery()
{
    const uint16_t port = endpoint(devicePort).port();
    std::lock_guard<std::mutex> lock(mutex_);
    return {Reply{discoveryPort, discoveryAnswer(announcedId_, announcedInfo_, port)}};
}

LanTestDevice::Replies LanTestDevice::defaultAnswers(const Received& received)
{
    Replies replies = wellFormedAnswers(received);
    const bool discovery = received.socket == discoveryPort;
    // Read once, as a test may change the setting while an answer is being made.
    const Truncation truncation = truncation_;
    // None equals neither value, so without a truncation the answers go out whole.
    if (truncation != (discovery ? Truncation::DiscoveryAnswers : Truncation::ConnectAnswers))
        return replies;
    // A 30-byte discovery answer is cut to 19 bytes and ends before the id; a connect answer of
    // any length loses only its last byte.
    for (Reply& reply : replies)
        reply.bytes.resize(discovery ? shortestDiscoveryAnswer - 1 : reply.bytes.size() - 1);
    return replies;
}

LanTestDevice::Replies LanTestDevice::wellFormedAnswers(const Received& received)
{
    if (received.socket == discoveryPort)
        return answerDiscovery();
    const Bytes& request = received.bytes;
    // Byte 11 holds the flags. A datagram with any flag set, such as a response, gets no answer,
    // and neither does one too short for a header.
    if (request.size() < Header::fixedLength || request[11] != 0)
        return {};
    if (request[8] == Header::U_CONNECT) {
        // The device's part of the session identifier travels as the extra bytes of the NOTIFY
        // payload, since uconnectResponse leaves both parts in the header 0. The answer leaves
        // from the device port even if the request came to the other port.
        Bytes extra;
        putU32(extra, devicePart_);
        return {Reply{devicePort, uconnectResponse(1, extra)}};
    }
    if (request[8] == Header::U_CONNECT_PSK)
        return answerConnectPsk(received);
    if (request[8] == Header::U_VERIFY_PSK)
        return answerVerifyPsk(received);
    return {};
}

// Checks the request under the device's key, then answers with its
// capabilities, its nonce and, sealed, its random and the client's nonce.
LanTestDevice::Replies LanTestDevice::answerConnectPsk(const Received& received)
{
    // wellFormedAnswers has made sure of a full header. The integrity sum is checked before the
    // payloads are read under the key, and a request that fails any check is met with silence.
    std::shared_ptr<zarvo::Packet> request = zarvo::Packet::create(received.bytes);
    if (!request->verifySharedIntegrity(keyContext_) || !request->readPayloads(keyContext_) || !request->isValid())
        return {};
    std::optional<zarvo::LCPacketUtil::Bytes32> clientNonce = zarvo::LCPacketUtil::getResponderNonce(request);
    if (!clientNonce)
        return {};
    // A resent request keeps the values of its first answer.
    zarvo::SharedKeyHandshake handshake;
    PskAnswer earlier;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A new client nonce marks a new exchange: it gets a fresh handshake, drops the old data
        // context and turns the latest answer into the earlier one. For the nonces A, A, B the
        // second A changes nothing, and at B the earlier answer is the last one stored for A. On
        // the first exchange the earlier answer is empty.
        if (handshake_.initiatorNonce_ != *clientNonce) {
            handshake.initiatorNonce_ = *clientNonce;
            handshake_ = handshake;
            dataContext_.reset();
            earlierPskAnswer_ = latestPskAnswer_;
        }
        // Copied out so that the answer is built without holding the lock.
        handshake = handshake_;
        earlier = earlierPskAnswer_;
    }
    // Read once, so that one answer carries one fault even if the test changes the setting
    // meanwhile.
    const PskFault fault = pskFault_;
    const bool fromEarlier = fault == PskFault::OtherSessionsNsi || fault == PskFault::ReplayedAnswer;
    if (fromEarlier && earlier.bytes.empty())
        return {};
    if (fault == PskFault::ReplayedAnswer)
        return {Reply{devicePort, earlier.bytes}};
    uint32_t clientPart = request->nsiCP();
    if (fault == PskFault::OtherClientPart)
        ++clientPart;
    // Only the client's part comes from the earlier exchange; nonces and random are those of the
    // running one, so the session identifier is the one thing wrong.
    if (fault == PskFault::OtherSessionsNsi)
        clientPart = earlier.clientPart;
    zarvo::Packet answer(Header::currentVersion, Header::U_CONNECT_PSK, zarvo::NSI{clientPart, devicePart_, 0}, 0, 0);
    Bytes capability = capabilityPayload(pskBits_, pskBits_, aesCbcHmacSha256);
    zarvo::IBuffer capabilityIn(capability);
    answer.insertPayload(Payload::create(capabilityIn, {}));
    const size_t nonceLength = fault == PskFault::ShortNonce ? 31 : 32;
    answer.insertPayload(zarvo::LCPacketUtil::createNoncePayload(
        gsl::span<const uint8_t>(handshake.responderNonce_.data(), nonceLength)));
    // A copy, so that the flipped byte does not reach the stored handshake, against which
    // U_VERIFY_PSK is checked.
    zarvo::LCPacketUtil::Bytes32 echoed = handshake.initiatorNonce_;
    if (fault == PskFault::WrongEchoedNonce)
        echoed[0] ^= 0xFF;
    answer.insertPayload(zarvo::LCPacketUtil::createVerifyCryptoPayload(keyContext_, handshake.responderRandom_, echoed));
    std::shared_ptr<zarvo::OBufferOwner> out = answer.getEncodedBuffer();
    if (!out)
        return {};
    // Set in the encoded bytes before the integrity sum is inserted, so that the sum is made over
    // the final flags. Without the flag the answer still carries a sum made for it.
    if (fault != PskFault::NoResponseFlag)
        out->start()[11] |= Header::responseFlag;
    // Must stay after every other change to the packet. BrokenTag alone alters a byte afterwards,
    // so that the sum no longer fits.
    keyContext_->insertSharedIntegrity(keyContext_->dataCode_, out->start(), out->size());
    if (fault == PskFault::BrokenTag)
        out->start()[out->size() - 1] ^= 0x01;
    Bytes bytes(out->start(), out->start() + out->size());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock was released while the answer was built, and a request with another nonce may
        // have begun a new exchange since; its record must not receive this answer. The client's
        // part is stored as requested, without the fault's change. A replayed answer returned
        // earlier and is never stored as the latest.
        if (handshake_.initiatorNonce_ == *clientNonce)
            latestPskAnswer_ = PskAnswer{request->nsiCP(), bytes};
    }
    return {Reply{devicePort, bytes}};
}

// Opens the client's answer to the challenge; accepts when it echoes the
// device's nonce and keys the data phase from the four values.
LanTestDevice::Replies LanTestDevice::answerVerifyPsk(const Received& received)
{
    std::shared_ptr<zarvo::Packet> request = zarvo::Packet::create(received.bytes);
    if (!request->verifySharedIntegrity(keyContext_) || !request->readPayloads(keyContext_) || !request->isValid())
        return {};
    std::optional<zarvo::LCPacketUtil::Bytes32> clientRandom = zarvo::LCPacketUtil::getEncryptedResponderRandom(request);
    std::optional<zarvo::LCPacketUtil::Bytes32> echoed = zarvo::LCPacketUtil::getEncryptedInitiatorNonce(request);
    // Held from the check to the new context, so that no new exchange can replace the handshake in
    // between.
    std::lock_guard<std::mutex> lock(mutex_);
    // A missing value or a wrong nonce is refused with code 0x8011, and the handshake and data
    // context stay as they were.
    if (!clientRandom || !echoed || !handshake_.validateChallengeInResponder(*echoed))
        return {Reply{devicePort, packetBytes(Header::U_VERIFY_PSK, Header::responseFlag, request->nsiCP(),
                                              request->nsiSP(), notifyPayload(0x8011, {}))}};
    // Must be stored before the context is keyed, because the keys are made from the whole
    // handshake.
    handshake_.initiatorRandom_ = *clientRandom;
    dataContext_ = zarvo::CryptoContext::create();
    dataContext_->initUzarvoSharedKey(false, handshake_);
    return {Reply{devicePort, packetBytes(Header::U_VERIFY_PSK, Header::responseFlag, request->nsiCP(),
                                          request->nsiSP(), notifyPayload(1, {}))}};
}

LanTestDevice::Bytes LanTestDevice::uconnectResponse(uint32_t notifyCode, const Bytes& notifyExtra,
                                                     bool withCapability, uint8_t flags)
{
    Bytes body = notifyPayload(notifyCode, notifyExtra);
    if (withCapability) {
        Bytes capability = capabilityPayload(deviceCapabilityBits, deviceCapabilityBits, aesCbcHmacSha256);
        body.insert(body.end(), capability.begin(), capability.end());
    }
    return packetBytes(Header::U_CONNECT, flags, 0, 0, body);
}

// Gives 18 replies: eight pairs of junk (0 to 63 bytes) and a cut copy, then the oversized one and
// the valid one. The same seed gives the same series, so a failure can be repeated. The valid
// answer must not be empty, as its size is a divisor.
LanTestDevice::Replies LanTestDevice::hostileThen(const Bytes& valid, uint32_t seed)
{
    std::mt19937 random(seed);
    Replies replies;
    for (int k = 0; k < 8; ++k) {
        Bytes junk(random() % 64, 0);
        for (uint8_t& byte : junk)
            byte = uint8_t(random());
        replies.push_back({devicePort, junk});
        // The cut length runs from 0 to one less than the size, so the whole answer never slips in
        // early.
        replies.push_back({devicePort, Bytes(valid.begin(), valid.begin() + long(random() % valid.size()))});
    }
    Bytes oversized = valid;
    oversized.resize(2000, 0xEE);
    replies.push_back({devicePort, oversized});
    replies.push_back({devicePort, valid});
    return replies;
}

// The body has 13 bytes: a zero, the bits, the mask, the bytes 0 and 1, and the code, high byte
// first.
LanTestDevice::Bytes LanTestDevice::capabilityPayload(uint32_t bits, uint32_t mask, uint16_t code)
{
    Bytes body = {0};
    putU32(body, bits);
    putU32(body, mask);
    body.insert(body.end(), {0, 1, uint8_t(code >> 8), uint8_t(code)});
    return payload(Payload::CAPABILITY, body);
}

// The extra bytes follow the code directly: code 1 with device part 7 gives the body 00 00 00 01
// 00 00 00 07.
LanTestDevice::Bytes LanTestDevice::notifyPayload(uint32_t code, const Bytes& extra)
{
    Bytes body;
    putU32(body, code);
    body.insert(body.end(), extra.begin(), extra.end());
    return payload(Payload::NOTIFY, body);
}

// Lays the type at offset 8 and the flags at 11, where the request checks above read them. The
// length ends the header: a body of 300 bytes gives 316, written as 01 3C.
LanTestDevice::Bytes LanTestDevice::packetBytes(uint8_t type, uint8_t flags, uint32_t cp, uint32_t sp,
                                                const Bytes& body)
{
    const size_t length = Header::fixedLength + body.size();
    Bytes bytes;
    putU32(bytes, cp);
    putU32(bytes, sp);
    bytes.insert(bytes.end(), {type, Header::currentVersion, 0, flags, 0, 0, uint8_t(length >> 8), uint8_t(length)});
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Blocks the caller for up to a second, so another thread must be running the socket's service.
// The receive starts before the datagram is sent; if an older receive still waits on the socket,
// that one takes the datagram and this call returns false.
bool handedOverSocketReceives(zarvo::udp::socket& socket)
{
    // Shared with the handler, which runs when the socket closes if nothing arrived.
    auto arrived = std::make_shared<std::promise<void>>();
    auto buffer = std::make_shared<std::array<uint8_t, 64>>();
    auto sender = std::make_shared<boost::asio::ip::udp::endpoint>();
    socket.async_receive_from(boost::asio::buffer(*buffer), *sender,
                              [arrived, buffer, sender](const boost::system::error_code& error, size_t) {
                                  // An error leaves the promise unset, so a failed receive ends as
                                  // a timeout and not as an arrival.
                                  if (!error)
                                      arrived->set_value();
                              });
    boost::system::error_code error;
    const uint16_t port = socket.local_endpoint(error).port();
    // Never run: the plain socket only sends synchronously, which needs no handler.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket plain(io, boost::asio::ip::udp::v4());
    const uint8_t datagram[] = {'p', 'i', 'n', 'g'};
    plain.send_to(boost::asio::buffer(datagram),
                  boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), 0, error);
    return !error && arrived->get_future().wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

} // namespace zarvo_test
