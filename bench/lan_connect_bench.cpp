// Latency of one LAN connect exchange, from constructing the attempt to its
// callback, against a minimal device on 127.0.0.1 (resend interval 1000 ms,
// so no resend fires). The baseline in the same run does the same
// datagrams and the same crypto work with a plain blocking socket.
//   BM_LanConnectUnencrypted vs BM_BaselineUnencrypted (target: at most 3x)
//   BM_LanConnectPsk         vs BM_BaselinePsk         (target: at most 3x)
#include "bench_configuration.h"
#include "comm/local_connection/lc_packet_util.h"
#include "comm/local_connection/local_psk_connection.h"
#include "comm/local_connection/local_unencrypted_connection.h"
#include "comm/packet/header.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/shared_key_crypto_aes.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace zarvo;
using Bytes = std::vector<uint8_t>;

const std::string kDeviceId = "bench-device";
constexpr uint32_t kClientPart = 0x01020304;
constexpr uint32_t kDevicePart = 7;

std::array<uint8_t, 16> benchKey()
{
    std::array<uint8_t, 16> key;
    key.fill(0x42);
    return key;
}

int boundSocket(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    timeval timeout{0, 20000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

Bytes sealedBytes(Packet& packet, const boost::shared_ptr<CryptoContext>& context, bool response)
{
    std::shared_ptr<OBufferOwner> out = packet.getEncodedBuffer();
    if (response)
        out->start()[11] |= Header::responseFlag;
    if (context)
        context->insertSharedIntegrity(context->dataCode_, out->start(), out->size());
    return Bytes(out->start(), out->start() + out->size());
}

// Answers U_CONNECT, U_CONNECT_PSK and U_VERIFY_PSK the way a device does.
class MinimalDevice
{
public:
    MinimalDevice() : fd_(boundSocket(port_)), keyContext_(CryptoContext::create())
    {
        keyContext_->initUzarvoSharedKey(false, kDeviceId, benchKey());
        thread_ = std::thread([this] { run(); });
    }
    ~MinimalDevice()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    boost::asio::ip::udp::endpoint endpoint() const
    {
        return {boost::asio::ip::make_address("127.0.0.1"), port_};
    }

private:
    void run()
    {
        std::vector<uint8_t> buffer(2048);
        while (!stop_) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
                continue;
            const Bytes answer = answerTo(Packet::create(gsl::span<const uint8_t>(buffer.data(), size_t(n))));
            if (!answer.empty())
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    Bytes answerTo(const std::shared_ptr<Packet>& request)
    {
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
            handshake_ = SharedKeyHandshake();
            handshake_.initiatorNonce_ = *LCPacketUtil::getResponderNonce(request);
            Packet answer(Header::currentVersion, Header::U_CONNECT_PSK, NSI{request->nsiCP(), kDevicePart, 0}, 0, 0);
            answer.insertPayload(LCPacketUtil::createProposedCapabilityPayload());
            answer.insertPayload(LCPacketUtil::createNoncePayload(handshake_.responderNonce_));
            answer.insertPayload(LCPacketUtil::createVerifyCryptoPayload(keyContext_, handshake_.responderRandom_,
                                                                         handshake_.initiatorNonce_));
            return sealedBytes(answer, keyContext_, true);
        }
        handshake_.initiatorRandom_ = *LCPacketUtil::getEncryptedResponderRandom(request);
        CryptoContext::create()->initUzarvoSharedKey(false, handshake_);
        Packet answer(Header::currentVersion, Header::U_VERIFY_PSK, request->nsi(), 0, 0);
        answer.insertPayload(LCPacketUtil::createNotifyPayload(1));
        return sealedBytes(answer, nullptr, true);
    }

    uint16_t port_ = 0;
    int fd_;
    boost::shared_ptr<CryptoContext> keyContext_;
    SharedKeyHandshake handshake_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

LocalConnectionOptions benchOptions()
{
    LocalConnectionOptions options;
    options.deviceId = kDeviceId;
    options.nsi = kClientPart;
    options.resendInterval = 1000;
    options.psk = LocalConnectionPsk{{}, benchKey()};
    return options;
}

LocalDiscoveredPeer discovered(const MinimalDevice& device)
{
    LocalDiscoveredPeer peer;
    peer.deviceId = kDeviceId;
    peer.endpoint = device.endpoint();
    return peer;
}

class Latch
{
public:
    void set()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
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

template <class Connection, class Outcome>
void attemptLatency(benchmark::State& state)
{
    readConfiguration();
    MinimalDevice device;
    Latch latch;
    size_t successes = 0;
    for (auto _ : state) {
        Connection connection(benchOptions(), discovered(device), [&](Outcome outcome) {
            successes += outcome.index();
            latch.set();
        });
        latch.wait();
    }
    if (successes != size_t(state.iterations()))
        state.SkipWithError("an attempt failed");
}

void BM_LanConnectUnencrypted(benchmark::State& state)
{
    attemptLatency<LocalUnencryptedConnection, LocalUnencryptedOutcome>(state);
}

void BM_LanConnectPsk(benchmark::State& state) { attemptLatency<LocalPskConnection, LocalPskOutcome>(state); }

// The baseline client: one blocking socket, no strands and no timers.
class DirectClient
{
public:
    explicit DirectClient(const MinimalDevice& device) : fd_(boundSocket(port_))
    {
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to_.sin_port = htons(device.endpoint().port());
    }
    ~DirectClient() { ::close(fd_); }

    std::shared_ptr<Packet> roundTrip(const Bytes& request)
    {
        ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_));
        std::array<uint8_t, 1500> buffer;
        ssize_t n = -1;
        while (n <= 0)
            n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        return Packet::create(gsl::span<const uint8_t>(buffer.data(), size_t(n)));
    }

private:
    uint16_t port_ = 0;
    int fd_;
    sockaddr_in to_{};
};

void BM_BaselineUnencrypted(benchmark::State& state)
{
    readConfiguration();
    MinimalDevice device;
    DirectClient client(device);
    for (auto _ : state) {
        Packet request(Header::currentVersion, Header::U_CONNECT, NSI{kClientPart, 0, 0}, 0, 0);
        request.insertPayload(LCPacketUtil::createIpxPayload());
        std::shared_ptr<Packet> answer = client.roundTrip(sealedBytes(request, nullptr, false));
        benchmark::DoNotOptimize(LCPacketUtil::verifyUConnectResponse(answer) && LCPacketUtil::getNotificationNSI(answer));
    }
}

void BM_BaselinePsk(benchmark::State& state)
{
    readConfiguration();
    MinimalDevice device;
    DirectClient client(device);
    for (auto _ : state) {
        auto keyContext = CryptoContext::create();
        keyContext->initUzarvoSharedKey(true, kDeviceId, benchKey());
        SharedKeyHandshake handshake;
        Packet connect(Header::currentVersion, Header::U_CONNECT_PSK, NSI{kClientPart, 0, 0}, 0, 0);
        connect.insertPayload(LCPacketUtil::createKeyIdPayload(std::array<uint8_t, 16>{}));
        connect.insertPayload(LCPacketUtil::createProposedCapabilityPayload());
        connect.insertPayload(LCPacketUtil::createNoncePayload(handshake.initiatorNonce_));
        connect.insertPayload(LCPacketUtil::createEmptyCryptoPayload(keyContext));
        std::shared_ptr<Packet> accepted = client.roundTrip(sealedBytes(connect, keyContext, false));
        if (!LCPacketUtil::verifyUConnectPskResponse(accepted, keyContext)) {
            state.SkipWithError("connect answer refused");
            break;
        }
        handshake.responderNonce_ = *LCPacketUtil::getResponderNonce(accepted);
        handshake.responderRandom_ = *LCPacketUtil::getEncryptedResponderRandom(accepted);
        Packet verify(Header::currentVersion, Header::U_VERIFY_PSK, accepted->nsi(), 0, 0);
        verify.insertPayload(
            LCPacketUtil::createVerifyCryptoPayload(keyContext, handshake.initiatorRandom_, handshake.responderNonce_));
        std::shared_ptr<Packet> done = client.roundTrip(sealedBytes(verify, keyContext, false));
        benchmark::DoNotOptimize(LCPacketUtil::verifyUVerifyPskResponse(done));
        auto dataContext = CryptoContext::create();
        benchmark::DoNotOptimize(dataContext->initUzarvoSharedKey(true, handshake));
    }
}

BENCHMARK(BM_BaselineUnencrypted)->UseRealTime();
BENCHMARK(BM_LanConnectUnencrypted)->UseRealTime();
BENCHMARK(BM_BaselinePsk)->UseRealTime();
BENCHMARK(BM_LanConnectPsk)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
