// A device on the LAN for the LAN connect tests: a scripted UDP responder on
// 127.0.0.1 that answers the connect requests the way a device does, records
// every datagram it receives with the time, and lets a test replace its
// answers (refusals, exception packets, silence, junk, answers cut short or
// of another session, answers from its second port).
#pragma once

#include "comm/packet/header.h"
#include "crypto/cryptocontext.h"
#include "crypto/shared_key_crypto_aes.h"
#include "comm/local_connection/local_connection_types.h"
#include "util/local_discovered_peer.h"
#include "util/udp_socket.h"
#include "support/callback_recorder.h"
#include "support/stun_responder.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo_test {

class LanTestDevice
{
public:
    using Bytes = std::vector<uint8_t>;
    using Received = StunResponder::Received;
    using Reply = StunResponder::Reply;
    using Replies = std::vector<Reply>;
    // Answers one received datagram; the default answers of the device are
    // given as a second argument.
    using Script = std::function<Replies(const Received&, const Replies& defaults)>;

    // Socket 0 is the announced device port, socket 1 another port of it,
    // socket 2 answers discovery, announcing socket 0.
    static constexpr size_t devicePort = 0;
    static constexpr size_t otherPort = 1;
    static constexpr size_t discoveryPort = 2;

    // The device answers the pre-shared-key exchange under this key; its
    // discovery port is chosen by the system unless given (a restarted
    // device keeps the port the client is configured for).
    explicit LanTestDevice(std::string deviceId = "lan-device", std::array<uint8_t, 16> key = testKey(),
                           uint16_t discoveryPort = 0);

    static std::array<uint8_t, 16> testKey();

    UdpEndpoint endpoint(size_t socket = devicePort) const { return responder_.endpoint(socket); }
    // The record discovery makes of this device, with the given info.
    zarvo::LocalDiscoveredPeer discovered(const zarvo::MicroInfo& info = {}) const;

    // What its discovery answers announce: the id (its own unless set) and the info.
    void setDiscoveryAnswer(const std::string& id, const zarvo::MicroInfo& info);

    // The device's part of the session identifier in accepting answers.
    void setDevicePart(uint32_t part) { devicePart_ = part; }
    // Replaces the default answers; an empty script restores them.
    void setScript(Script script);
    void silence();
    // The capability bits its U_CONNECT_PSK answers announce.
    void setPskCapabilityBits(uint32_t bits) { pskBits_ = bits; }
    // A flaw its U_CONNECT_PSK answers carry. OtherSessionsNsi answers with
    // the session identifier of the exchange before; ReplayedAnswer sends
    // that exchange's answer again, byte for byte. Both answer nothing when
    // no exchange came before.
    enum class PskFault
    {
        None,
        WrongEchoedNonce,
        ShortNonce,
        BrokenTag,
        NoResponseFlag,
        OtherClientPart,
        OtherSessionsNsi,
        ReplayedAnswer
    };
    void setPskFault(PskFault fault) { pskFault_ = fault; }
    // Which of its answers it cuts short: discovery answers to their first
    // 19 bytes (one short of the shortest answer), or the answers of the
    // connect exchanges by their last byte.
    enum class Truncation { None, DiscoveryAnswers, ConnectAnswers };
    void setTruncation(Truncation truncation) { truncation_ = truncation; }

    // The handshake values of the last completed pre-shared-key exchange,
    // and the responder context keyed from them; empty before.
    zarvo::SharedKeyHandshake handshake() const;
    boost::shared_ptr<zarvo::CryptoContext> dataContext() const;
    boost::shared_ptr<zarvo::CryptoContext> keyContext() const { return keyContext_; }

    // Hands the client's data-phase datagrams (DATA packets to the device
    // port) to the handler instead of recording them, and calls batchEnd
    // after each batch the port gave at once, on the same thread; empty to
    // stop.
    using DataPhase = std::function<void(const UdpEndpoint& from, std::vector<uint8_t> datagram)>;
    void setDataPhase(DataPhase handler, StunResponder::BatchEnd batchEnd = {});
    // Sends a data-phase datagram from the device port.
    void sendFromDevicePort(const Bytes& datagram, const UdpEndpoint& to)
    {
        responder_.sendFrom(devicePort, datagram, to);
    }
    // Several, oldest first.
    void sendAllFromDevicePort(const std::vector<Bytes>& datagrams, const UdpEndpoint& to)
    {
        responder_.sendAllFrom(devicePort, datagrams, to);
    }

    std::vector<Received> received() const { return responder_.received(); }
    // The service whose one thread runs the data-phase handler and batchEnd.
    std::shared_ptr<zarvo::ZarvoIoService> receivingService() const { return responder_.service(); }
    // The datagrams received outside discovery.
    std::vector<Received> connectDatagrams() const;
    // The connect datagrams whose header names the type.
    std::vector<Received> receivedOfType(zarvo::Header::type_t type) const;
    bool waitFor(size_t count, std::chrono::milliseconds limit) const { return responder_.waitFor(count, limit); }

    // A discovery answer announcing 127.0.0.1 with the port, the id and the info.
    static Bytes discoveryAnswer(const std::string& id, const zarvo::MicroInfo& info, uint16_t port);
    // A U_CONNECT response: NOTIFY with the code and extra bytes, then CAPABILITY when asked.
    static Bytes uconnectResponse(uint32_t notifyCode, const Bytes& notifyExtra, bool withCapability = true,
                                  uint8_t flags = zarvo::Header::responseFlag);
    // Random, truncated and oversized datagrams, then the valid answer, all from the device port.
    static Replies hostileThen(const Bytes& valid, uint32_t seed);
    static Bytes capabilityPayload(uint32_t bits, uint32_t mask, uint16_t code);
    static Bytes notifyPayload(uint32_t code, const Bytes& extra);
    // A 16-byte header (NSI cp, sp; no co, no tag) whose total length covers the body.
    static Bytes packetBytes(uint8_t type, uint8_t flags, uint32_t cp, uint32_t sp, const Bytes& body);

private:
    // The last U_CONNECT_PSK answer of one exchange, and the client's part
    // of that exchange's session identifier.
    struct PskAnswer
    {
        uint32_t clientPart = 0;
        Bytes bytes;
    };

    Replies defaultAnswers(const Received& received);
    Replies wellFormedAnswers(const Received& received);
    Replies answerDiscovery();
    Replies answerConnectPsk(const Received& received);
    Replies answerVerifyPsk(const Received& received);

    std::string deviceId_;
    std::atomic<uint32_t> devicePart_{7};
    std::atomic<uint32_t> pskBits_{0x161};
    std::atomic<PskFault> pskFault_{PskFault::None};
    std::atomic<Truncation> truncation_{Truncation::None};
    boost::shared_ptr<zarvo::CryptoContext> keyContext_;
    mutable std::mutex mutex_;
    zarvo::SharedKeyHandshake handshake_;
    // The answers of the running exchange and of the one before it.
    PskAnswer latestPskAnswer_;
    PskAnswer earlierPskAnswer_;
    std::string announcedId_;
    zarvo::MicroInfo announcedInfo_;
    boost::shared_ptr<zarvo::CryptoContext> dataContext_;
    StunResponder responder_;
};

// Starts a receive on a socket that a finished attempt handed over, sends
// it one datagram from 127.0.0.1, and tells whether that receive got it
// within a second: no receive left behind by the attempt may take it.
bool handedOverSocketReceives(zarvo::udp::socket& socket);

// Runs one attempt of `Connection` against the device to success; then,
// while the attempt still lives, tells whether the socket it handed over
// receives the next datagram.
template <class Connection, class Outcome>
bool attemptHandsOverItsSocketIdle(const zarvo::LocalConnectionOptions& options, const LanTestDevice& device)
{
    CallbackRecorder<Outcome> recorder;
    Connection connection(options, device.discovered(), recorder.callback());
    const auto calls = recorder.waitFor(1, std::chrono::seconds(5));
    if (calls.size() != 1 || std::get<0>(calls[0]).index() != 1)
        return false;
    return handedOverSocketReceives(*std::get<1>(std::get<0>(calls[0])).socket);
}

} // namespace zarvo_test
