// A minimal LAN device for benchmarks (which link only the library): one
// blocking socket on 127.0.0.1 answering U_CONNECT, U_CONNECT_PSK and
// U_VERIFY_PSK the way a device does, and a latch for callbacks.
#pragma once

#include "comm/local_connection/lc_packet_util.h"
#include "comm/packet/header.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/shared_key_crypto_aes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo_bench {

using namespace zarvo;
using Bytes = std::vector<uint8_t>;

// Plays the device's side of a shared-key connect over loopback UDP, so that a client has a peer
// to talk to. UdpAnswerer owns the socket and a thread that hands each datagram to a callback and
// sends the callback's bytes back; MinimalDevice supplies that callback and picks the answer by
// packet type. U_CONNECT_PSK starts the state in handshake_ and U_VERIFY_PSK completes it, so they
// must arrive in that order.
inline const std::string kDeviceId = "bench-device";
constexpr uint32_t kClientPart = 0x01020304;
constexpr uint32_t kDevicePart = 7;

inline std::array<uint8_t, 16> benchKey()
{
    std::array<uint8_t, 16> key;
    key.fill(0x42);
    return key;
}

// The address keeps port 0, so the kernel picks a free port; getsockname reads it back.
inline int boundSocket(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // 20,000 microseconds: recvfrom gives up after 20 ms without data, so UdpAnswerer::run can
    // look at stop_ again and the join in its destructor can finish.
    timeval timeout{0, 20000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

inline Bytes sealedBytes(Packet& packet, const boost::shared_ptr<CryptoContext>& context, bool response)
{
    std::shared_ptr<OBufferOwner> out = packet.getEncodedBuffer();
    // The flag goes in before the integrity value, which is computed over the finished bytes.
    if (response)
        out->start()[11] |= Header::responseFlag;
    if (context)
        context->insertSharedIntegrity(context->dataCode_, out->start(), out->size());
    return Bytes(out->start(), out->start() + out->size());
}

// A blocking socket on 127.0.0.1 whose thread answers each datagram to its
// sender; an empty answer sends nothing.
class UdpAnswerer
{
public:
    using Answer = std::function<Bytes(const uint8_t* data, size_t length)>;

    // port_ is declared before fd_, so its default 0 is in place when boundSocket writes the real
    // port; in the other order the 0 would overwrite it.
    explicit UdpAnswerer(Answer answer) : fd_(boundSocket(port_)), answer_(std::move(answer))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~UdpAnswerer()
    {
        // The thread must have ended before the descriptor is closed, or it could read from a
        // number since given to another file.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    void run()
    {
        std::vector<uint8_t> buffer(2048);
        while (!stop_) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // A timeout, an error and an empty datagram all lead back to the check of stop_.
            if (n <= 0)
                continue;
            const Bytes answer = answer_(buffer.data(), size_t(n));
            if (!answer.empty())
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    uint16_t port_ = 0;
    int fd_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers U_CONNECT, U_CONNECT_PSK and U_VERIFY_PSK the way a device does.
class MinimalDevice
{
public:
    MinimalDevice() : keyContext_(CryptoContext::create())
    {
        keyContext_->initUzarvoSharedKey(false, kDeviceId, benchKey());
    }

    boost::asio::ip::udp::endpoint endpoint() const
    {
        return {boost::asio::ip::make_address("127.0.0.1"), socket_.port()};
    }

private:
    // Runs on the thread of socket_, the one thread that touches handshake_, so there is no lock.
    // A request that fails the integrity check or the parse returns empty bytes and gets no
    // answer.
    Bytes answerTo(const std::shared_ptr<Packet>& request)
    {
        // Answered ahead of the integrity check and without a seal. The header's device part is
        // still 0; the notify payload carries it, high byte first, as 0, 0, 0, 7.
        if (request->type() == Header::U_CONNECT) {
            Packet answer(Header::currentVersion, Header::U_CONNECT, NSI{request->nsiCP(), 0, 0}, 0, 0);
            const uint8_t part[4] = {0, 0, 0, kDevicePart};
            answer.insertPayload(std::make_shared<PayloadNotify>(1, 4, part));
            answer.insertPayload(LCPacketUtil::createProposedCapabilityPayload());
            return sealedBytes(answer, nullptr, true);
        }
        if (!request->verifySharedIntegrity(keyContext_) || !request->readPayloads(keyContext_))
            return {};
        if (request->type() == Header::U_CONNECT_PSK) {
            // A fresh handshake drops what an earlier exchange left. The request's nonce must be
            // stored before the verify payload is built from it.
            handshake_ = SharedKeyHandshake();
            handshake_.initiatorNonce_ = *LCPacketUtil::getResponderNonce(request);
            Packet answer(Header::currentVersion, Header::U_CONNECT_PSK, NSI{request->nsiCP(), kDevicePart, 0}, 0, 0);
            answer.insertPayload(LCPacketUtil::createProposedCapabilityPayload());
            answer.insertPayload(LCPacketUtil::createNoncePayload(handshake_.responderNonce_));
            answer.insertPayload(LCPacketUtil::createVerifyCryptoPayload(keyContext_, handshake_.responderRandom_,
                                                                         handshake_.initiatorNonce_));
            return sealedBytes(answer, keyContext_, true);
        }
        // The context initialized from the completed handshake is a temporary, gone after its
        // statement; the answer is sent without a seal.
        handshake_.initiatorRandom_ = *LCPacketUtil::getEncryptedResponderRandom(request);
        CryptoContext::create()->initUzarvoSharedKey(false, handshake_);
        Packet answer(Header::currentVersion, Header::U_VERIFY_PSK, request->nsi(), 0, 0);
        answer.insertPayload(LCPacketUtil::createNotifyPayload(1));
        return sealedBytes(answer, nullptr, true);
    }

    boost::shared_ptr<CryptoContext> keyContext_;
    SharedKeyHandshake handshake_;
    // Last: its thread answers from the members above.
    UdpAnswerer socket_{[this](const uint8_t* data, size_t length) {
        return answerTo(Packet::create(gsl::span<const uint8_t>(data, length)));
    }};
};

// A set() before wait() is remembered, two in a row count as one, and wait() clears the flag as it
// returns, so the latch can be used again.
class Latch
{
public:
    void set()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return done_; });
        done_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

} // namespace zarvo_bench
