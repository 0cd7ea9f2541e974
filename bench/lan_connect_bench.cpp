// Latency of one LAN connect exchange, from constructing the attempt to its
// callback, against a minimal device on 127.0.0.1 (resend interval 1000 ms,
// so no resend fires). The baseline in the same run does the same
// datagrams and the same crypto work with a plain blocking socket.
//   BM_LanConnectUnencrypted vs BM_BaselineUnencrypted (target: at most 3x)
//   BM_LanConnectPsk         vs BM_BaselinePsk         (target: at most 3x)
#include "bench_configuration.h"
#include "minimal_lan_device.h"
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
using namespace zarvo_bench;

// Both connection types take these options, so the unencrypted run carries a psk too. The key is
// the one BM_BaselinePsk passes to its shared-key setup, which keeps the two PSK runs comparable.
LocalConnectionOptions benchOptions()
{
    LocalConnectionOptions options;
    options.deviceId = kDeviceId;
    options.nsi = kClientPart;
    options.resendInterval = 1000;
    options.psk = LocalConnectionPsk{{}, benchKey()};
    return options;
}

// Takes the place of a discovery result: the device's id and address are filled in directly, so no
// search is part of the measured time.
LocalDiscoveredPeer discovered(const MinimalDevice& device)
{
    LocalDiscoveredPeer peer;
    peer.deviceId = kDeviceId;
    peer.endpoint = device.endpoint();
    return peer;
}

// Each iteration builds a connection, waits for its callback and destroys it, so teardown counts
// as well. The latch and the counter are declared outside the loop because the callback holds
// references to them.
template <class Connection, class Outcome>
void attemptLatency(benchmark::State& state)
{
    readConfiguration();
    MinimalDevice device;
    Latch latch;
    size_t successes = 0;
    for (auto _ : state) {
        Connection connection(benchOptions(), discovered(device), [&](Outcome outcome) {
            // Added before latch.set(), so that the count is complete when the waiting thread goes
            // on.
            successes += outcome.index();
            latch.set();
        });
        latch.wait();
    }
    // The sum matches only if outcomes contribute 1 each: 500 attempts that end with index 1 give
    // 500, and a single index 0 among them gives 499 and marks the run as failed.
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

    // Sends the request once and blocks until a datagram with content arrives; errors and empty
    // datagrams lead to another recv. On leaving the loop n is at least 1, so the cast to size_t
    // cannot turn -1 into a huge length.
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
    // Must stay declared before fd_: members are initialised in declaration order, and
    // boundSocket(port_) in the constructor needs port_ to be initialised already.
    uint16_t port_ = 0;
    int fd_;
    sockaddr_in to_{};
};

// The socket is opened once, outside the timed loop; building, sealing, sending and checking the
// packet are repeated per iteration.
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

// Two round trips in a fixed order: the answer to the connect request supplies the responder
// values, which the verify request and the final key setup depend on. Contexts and handshake are
// made anew in each iteration, so their setup is timed.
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
        // Checked before the responder fields are dereferenced below. SkipWithError does not leave
        // the loop by itself, hence the break.
        if (!LCPacketUtil::verifyUConnectPskResponse(accepted, keyContext)) {
            state.SkipWithError("connect answer refused");
            break;
        }
        handshake.responderNonce_ = *LCPacketUtil::getResponderNonce(accepted);
        handshake.responderRandom_ = *LCPacketUtil::getEncryptedResponderRandom(accepted);
        // The connect request carried only the client part; this one takes over the whole NSI from
        // the device's answer.
        Packet verify(Header::currentVersion, Header::U_VERIFY_PSK, accepted->nsi(), 0, 0);
        verify.insertPayload(
            LCPacketUtil::createVerifyCryptoPayload(keyContext, handshake.initiatorRandom_, handshake.responderNonce_));
        std::shared_ptr<Packet> done = client.roundTrip(sealedBytes(verify, keyContext, false));
        benchmark::DoNotOptimize(LCPacketUtil::verifyUVerifyPskResponse(done));
        auto dataContext = CryptoContext::create();
        benchmark::DoNotOptimize(dataContext->initUzarvoSharedKey(true, handshake));
    }
}

// Wall-clock time, because the benchmark thread spends much of an exchange blocked, and its own
// processor time would leave that waiting out.
BENCHMARK(BM_BaselineUnencrypted)->UseRealTime();
BENCHMARK(BM_LanConnectUnencrypted)->UseRealTime();
BENCHMARK(BM_BaselinePsk)->UseRealTime();
BENCHMARK(BM_LanConnectPsk)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
