// Time from a request for a LAN device to a usable connection: one client
// peer, the remote attempt sending nothing (both handshake paths disabled,
// no reachability probe), and a minimal device on 127.0.0.1 that answers
// discovery and U_CONNECT. Measured: createConnectionToHost up to the
// adapter, then its release. The baseline in the same run is the LAN attempt
// alone (LocalConnection with the options a race gives it, discovery
// included) to its callback, against the same device.
//   BM_ConnectLanDevice vs BM_BaselineLanAttempt (target: at most 1.5x)
// Discovery broadcasts: run it in a private network namespace whose only
// interface is lo (tests/support/netns_run.sh); elsewhere it skips.
// stund, when installed, runs beside it so that the NAT analysis every remote
// attempt starts ends at once.
#include "app/client/impl/session/basic_session_interface.h"
#include "app/clientpeer/clientpeer.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/connection_factory.h"
#include "base/configuration.h"
#include "bench_configuration.h"
#include "comm/local_connection/local_connection.h"
#include "minimal_lan_device.h"
#include "util/local_discovered_peer.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <string>

extern char** environ;

namespace {

using namespace zarvo;
using namespace zarvo_bench;

// Fixed and small: each attempt leaves its NAT-analysis sockets behind for a while.
constexpr int kIterations = 40;

// Empty when lo is the only interface, else why the benchmark cannot run.
std::string loopbackOnlyMissing()
{
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return "cannot list the interfaces";
    std::string missing;
    for (const ifaddrs* one = interfaces; one; one = one->ifa_next)
        if (std::strcmp(one->ifa_name, "lo") != 0)
            missing = "run in a namespace whose only interface is lo (discovery broadcasts)";
    ::freeifaddrs(interfaces);
    return missing;
}

// Skips the benchmark where discovery would leave the machine.
bool skippedOutsideNamespace(benchmark::State& state)
{
    static const std::string missing = loopbackOnlyMissing();
    if (!missing.empty())
        state.SkipWithError(missing.c_str());
    return !missing.empty();
}

// What the device's discovery socket answers to every datagram: its connect
// port, with info keys 4 and 6 (the unencrypted exchange).
Bytes discoveryAnswer(uint16_t devicePort)
{
    Bytes answer = {0x00, 0x80, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1};
    answer.insert(answer.end(), {uint8_t(devicePort >> 8), uint8_t(devicePort), LocalDiscoveredPeer::MicroDevice});
    answer.insert(answer.end(), kDeviceId.begin(), kDeviceId.end());
    answer.insert(answer.end(), {0, 4, '1', 0, 6, '1', 0});
    return answer;
}

// stund on 127.0.0.1 and 127.0.0.2 while it lives, when installed.
class StunServer
{
public:
    StunServer()
    {
        const char* argv[] = {"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", "3478", "-o", "3479", nullptr};
        posix_spawn_file_actions_t quiet;
        ::posix_spawn_file_actions_init(&quiet);
        ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&pid_, "stund", &quiet, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = 0;
        ::posix_spawn_file_actions_destroy(&quiet);
    }
    ~StunServer()
    {
        if (pid_ == 0)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = 0;
};

// Logged in for as long as it holds its client peer.
class BenchSession : public BasicSessionInterface
{
public:
    explicit BenchSession(std::shared_ptr<ClientPeer> clientPeer) : clientPeer_(std::move(clientPeer)) {}
    bool login(std::string, std::string, int&, bool, boost::shared_ptr<ControllerResolver>, int) override
    {
        return false;
    }
    bool logout() override { return false; }
    bool isLoggedIn() const override { return bool(clientPeer_); }
    std::shared_ptr<ClientPeer> getClientPeer() override { return clientPeer_; }
    bool abortPendingConnection(uint32_t connectHandle) override
    {
        clientPeer_->abortConnection(connectHandle);
        return true;
    }

private:
    std::shared_ptr<ClientPeer> clientPeer_;
};

// The device, and the configuration that points discovery at it.
struct LanSetUp
{
    LanSetUp()
        : discovery([answer = discoveryAnswer(device.endpoint().port())](const uint8_t*, size_t) { return answer; })
    {
        readConfiguration();
        Configuration::instance->updateItems(
            {"disableUDPHandshake=true", "disableWebsocketHandshake=true", "disableReachabilityProbe=true",
             "clientWebServicePort=0", "stunServerDNS=127.0.0.1", "localDiscoveryInterval=20",
             "localDiscoveryTimeout=2000", "maxConnectTimeCP=10000",
             "uDevicePort=" + std::to_string(discovery.port())});
    }

    StunServer stund;
    MinimalDevice device;
    UdpAnswerer discovery;
};

void BM_ConnectLanDevice(benchmark::State& state)
{
    if (skippedOutsideNamespace(state))
        return;
    LanSetUp setUp;
    const auto clientPeer = ClientPeer::create("bench-clientpeer", nullptr, nullptr, 0);
    int reason = 0;
    if (!clientPeer->initialise(reason) || !clientPeer->run()) {
        state.SkipWithError("the client peer did not start");
        return;
    }
    FramingConnectionAdapterFactory factory(std::make_shared<BenchSession>(clientPeer));
    int failures = 0;
    for (auto _ : state) {
        std::shared_ptr<AbstractConnection> connection;
        int errorCode = 0;
        failures += factory.createConnectionToHost(connection, kDeviceId, errorCode) ? 0 : 1;
        connection.reset();
    }
    clientPeer->stop(false);
    if (failures != 0)
        state.SkipWithError("a connect failed");
}

void BM_BaselineLanAttempt(benchmark::State& state)
{
    if (skippedOutsideNamespace(state))
        return;
    LanSetUp setUp;
    LocalConnectionOptions options;
    options.deviceId = kDeviceId;
    options.resendInterval = 1000;
    options.resendCount = 3;
    Latch latch;
    size_t successes = 0;
    uint32_t nsi = 0x100;
    for (auto _ : state) {
        options.nsi = ++nsi;
        LocalConnection attempt(options, [&](LocalConnectionResult result) {
            successes += result.index() == 0 ? 0 : 1;
            latch.set();
        });
        latch.wait();
    }
    if (successes != size_t(state.iterations()))
        state.SkipWithError("an attempt failed");
}

BENCHMARK(BM_BaselineLanAttempt)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_ConnectLanDevice)->UseRealTime()->Iterations(kIterations);

} // namespace

BENCHMARK_MAIN();
