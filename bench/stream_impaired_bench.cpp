// One stream's goodput through a delayed, lossy path between two network
// namespaces, against the kernel's TCP through the same path:
//   BM_StreamImpaired vs BM_TcpImpaired: at least 0.8x the goodput, for
//   8 MiB one way from the client to the device.
// Each namespace owns the TAP of a vde_switch; wirefilter between the two
// switches delays the client-to-device direction by 20 ms, and nftables in
// the device namespace's prerouting hook drops 1 % of what arrives there
// (the data direction). The TAPs' offloads are off, so one drop is one
// datagram. TCP is pinned to cubic: it is loss-based, like the stream's
// congestion control. The device side is this program started again in the
// device namespace (--device): a packet framing under 0x230A with the tests'
// stream responder reading and discarding, and a TCP sink. This process
// moves into the client namespace before it makes a thread or a socket, so
// no impaired traffic uses the host's own network namespace. Without root,
// or when a namespace cannot be added, every benchmark skips.
#include "bench_configuration.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/transceiverUDP.h"
#include "comm/streaming/framingstreamconfig.h"
#include "comm/streaming/framingstreammanager.h"
#include "comm/streaming/streamc.h"
#include "support/device_peer.h"
#include "support/scoped_descriptor.h"
#include "support/stream_responder.h"
#include "support/threads_test_util.h"
#include "support/udp_device_transceiver.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace zarvo;

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;

const size_t transferBytes = 8u << 20;
const char* const clientAddress = "203.0.113.1";
const char* const deviceAddress = "203.0.113.2";
const uint16_t streamPort = 15300;
const uint16_t tcpPort = 15301;
// The device's file descriptor on which it reports that it listens.
const int readyDescriptor = 3;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The whole output of a command; empty when it fails to start.
std::string outputOf(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[512];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            output.append(chunk, n);
        ::pclose(pipe);
    }
    return output;
}

// The two namespaces, their switches, the wirefilter between them and the
// loss rule, made in the constructor and removed in the destructor.
class ImpairedPath
{
public:
    ImpairedPath()
        : client_("zimp-c" + std::to_string(::getpid())), device_("zimp-d" + std::to_string(::getpid()))
    {
        if (::geteuid() != 0) {
            failure_ = "needs root for network namespaces";
            return;
        }
        char pattern[] = "/tmp/zarvo-impaired-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            failure_ = "cannot make a working directory";
            return;
        }
        dir_ = pattern;
        if (!run("ip netns add " + client_) || !run("ip netns add " + device_)) {
            failure_ = "ip netns add failed";
            return;
        }
        namespacesAdded_ = true;
        if (!addSwitch(client_, "c", clientAddress) || !addSwitch(device_, "d", deviceAddress) ||
            !run("wirefilter -v " + dir_ + "/c:" + dir_ + "/d --daemon --pidfile " + dir_ + "/wf.pid -M " + dir_ +
                 "/wf.mgmt -d LR20") ||
            !run("ip netns exec " + device_ + " nft add table inet zimpair") ||
            !run("ip netns exec " + device_ +
                 " nft add chain inet zimpair pre '{ type filter hook prerouting priority -300 ; }'") ||
            !run("ip netns exec " + device_ + " nft add rule inet zimpair pre numgen random mod 1000 '<' 10 counter drop")) {
            failure_ = "cannot build the impaired path (vde_switch, wirefilter, nft)";
            return;
        }
        made_ = true;
    }

    ~ImpairedPath()
    {
        for (const char* daemon : {"wf", "c", "d"})
            stopDaemon(dir_ + "/" + daemon + ".pid");
        if (namespacesAdded_) {
            run("ip netns del " + client_ + " 2>/dev/null");
            run("ip netns del " + device_ + " 2>/dev/null");
        }
        if (!dir_.empty())
            run("rm -rf " + dir_);
    }
    ImpairedPath(const ImpairedPath&) = delete;
    ImpairedPath& operator=(const ImpairedPath&) = delete;

    bool made() const { return made_; }
    const std::string& failure() const { return failure_; }
    const std::string& deviceNamespace() const { return device_; }

    // Moves the calling thread into the client namespace; threads it starts
    // later are born there.
    bool enterClient() const
    {
        const int fd = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
        return entered;
    }

    // Datagrams the loss rule has dropped so far.
    unsigned long dropped() const
    {
        const std::string listing = outputOf("ip netns exec " + device_ + " nft list chain inet zimpair pre");
        const size_t at = listing.find("counter packets ");
        return at == std::string::npos ? 0 : std::strtoul(listing.c_str() + at + 16, nullptr, 10);
    }

private:
    bool addSwitch(const std::string& ns, const std::string& name, const char* address)
    {
        const std::string in = "ip netns exec " + ns + " ";
        return run("ip -n " + ns + " link set lo up") &&
               run(in + "vde_switch -s " + dir_ + "/" + name + " -t tap0 -d -p " + dir_ + "/" + name + ".pid") &&
               run("ip -n " + ns + " addr add " + address + "/24 dev tap0") &&
               run("ip -n " + ns + " link set tap0 up") &&
               run(in + "ethtool -K tap0 tso off gso off gro off 2>/dev/null || true");
    }

    static void stopDaemon(const std::string& pidFile)
    {
        FILE* file = std::fopen(pidFile.c_str(), "r");
        if (file == nullptr)
            return;
        long pid = 0;
        if (std::fscanf(file, "%ld", &pid) == 1 && pid > 1)
            ::kill(static_cast<pid_t>(pid), SIGTERM);
        std::fclose(file);
    }

    const std::string client_;
    const std::string device_;
    std::string dir_;
    std::string failure_;
    bool namespacesAdded_ = false;
    bool made_ = false;
};

// This program in device mode inside the device namespace, stopped by its
// pid when it goes.
class DeviceProcess
{
public:
    explicit DeviceProcess(const std::string& ns)
    {
        char self[4096] = {};
        int ready[2];
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0 || ::pipe2(ready, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], readyDescriptor);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"ip", "netns", "exec", ns, self, "--device"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        running_ = pid_ > 0 && waitForReady(ready[0]);
        ::close(ready[0]);
    }

    ~DeviceProcess()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        for (int polls = 0; polls < 500; ++polls) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    bool running() const { return running_; }

private:
    static bool waitForReady(int fd)
    {
        pollfd readable = {fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&readable, 1, 10000) == 1 && ::read(fd, &byte, 1) == 1;
    }

    pid_t pid_ = 0;
    bool running_ = false;
};

// The client's end: the path, the device process and the client framing,
// kept for the whole run because the device answers one client only.
class ImpairedSetup
{
public:
    ImpairedSetup()
    {
        if (!path_.made()) {
            failure_ = path_.failure();
            return;
        }
        if (!path_.enterClient()) {
            failure_ = "cannot enter the client namespace";
            return;
        }
        device_.reset(new DeviceProcess(path_.deviceNamespace()));
        if (!device_->running()) {
            failure_ = "the device process did not start";
            return;
        }
        readConfiguration();
        const TransceiverUDP::UdpEndpoint device(boost::asio::ip::make_address_v4(deviceAddress), streamPort);
        link_ = TransceiverUDP::create("client-link", true, device);
        framing_ = PacketFraming::create("client", true, dataPhaseEnds(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256).client,
                                         link_, nullptr, nullptr);
        if (!test::waitUntil([this] { return framing_->isUnique(); }))
            failure_ = "the client framing did not settle";
    }

    ~ImpairedSetup()
    {
        if (framing_)
            framing_->framingClose();
    }

    const std::string& failure() const { return failure_; }
    const boost::shared_ptr<PacketFraming>& framing() const { return framing_; }
    const ImpairedPath& path() const { return path_; }

private:
    ImpairedPath path_;
    std::unique_ptr<DeviceProcess> device_;
    boost::shared_ptr<TransceiverUDP> link_;
    boost::shared_ptr<PacketFraming> framing_;
    std::string failure_;
};

ImpairedSetup* setup = nullptr;

bool usable(benchmark::State& state)
{
    if (setup == nullptr || !setup->failure().empty()) {
        state.SkipWithError(setup != nullptr ? setup->failure().c_str() : "no impaired path");
        return false;
    }
    return true;
}

// Writes the transfer, closes, and waits until the device has acknowledged
// everything and closed its side as well; false when that did not happen.
bool streamTransfer(StreamingInterface& stream, const Bytes& out)
{
    std::promise<size_t> written;
    stream.asyncWriteAll(out.data(), out.size(),
                         [&written](const boost::system::error_code&, size_t n) { written.set_value(n); });
    std::future<size_t> result = written.get_future();
    if (result.wait_for(std::chrono::minutes(10)) != std::future_status::ready || result.get() != out.size())
        return false;
    stream.close();
    return stream.waitUntilClosed(Clock::now() + std::chrono::minutes(5));
}

void BM_StreamImpaired(benchmark::State& state)
{
    if (!usable(state))
        return;
    const Bytes out = streamPattern(transferBytes, 5);
    auto config = boost::make_shared<FramingStreamConfig>(defaultFramingStreamConfig());
    const unsigned long droppedBefore = setup->path().dropped();
    double retransmits = 0;
    double timeouts = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        boost::shared_ptr<StreamingInterface> stream =
            setup->framing()->getStreamManager()->open(setup->framing(), config, 8000);
        if (!stream) {
            state.SkipWithError("the stream did not open");
            return;
        }
        const bool delivered = streamTransfer(*stream, out);
        state.SetIterationTime(seconds(Clock::now() - start));
        const StreamC::Stats stats = boost::static_pointer_cast<StreamC>(stream)->getStats();
        retransmits += stats.record.sentResentPackets;
        timeouts += stats.record.timeouts;
        stream->release();
        if (!delivered) {
            state.SkipWithError("the transfer did not complete");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transferBytes));
    state.counters["retransmits"] = benchmark::Counter(retransmits, benchmark::Counter::kAvgIterations);
    state.counters["timeouts"] = benchmark::Counter(timeouts, benchmark::Counter::kAvgIterations);
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(setup->path().dropped() - droppedBefore),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StreamImpaired)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

sockaddr_in endpoint(const char* address, uint16_t port)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}

// Sends everything, half-closes and waits for the device's end of stream,
// which it sends once it has read everything.
bool tcpTransfer(const Bytes& out)
{
    ScopedDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const char cubic[] = "cubic";
    const sockaddr_in to = endpoint(deviceAddress, tcpPort);
    if (socket.fd() < 0 || ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_CONGESTION, cubic, sizeof cubic - 1) != 0 ||
        ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return false;
    for (size_t sent = 0; sent < out.size();) {
        const ssize_t n = ::send(socket.fd(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(socket.fd(), SHUT_WR);
    char byte = 0;
    return ::recv(socket.fd(), &byte, 1, 0) == 0;
}

void BM_TcpImpaired(benchmark::State& state)
{
    if (!usable(state))
        return;
    const Bytes out = streamPattern(transferBytes, 5);
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool delivered = tcpTransfer(out);
        state.SetIterationTime(seconds(Clock::now() - start));
        if (!delivered) {
            state.SkipWithError("the TCP transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transferBytes));
}
BENCHMARK(BM_TcpImpaired)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The device mode: the stream responder discarding on a packet framing, and a
// TCP sink that closes each connection once its client has half-closed.
int runDevice()
{
    readConfiguration();
    ScopedStreamResponder responder(StreamService::discarding());
    const UdpDeviceTransceiver::Endpoint local(boost::asio::ip::make_address_v4(deviceAddress), streamPort);
    boost::shared_ptr<UdpDeviceTransceiver> link = UdpDeviceTransceiver::create("device-link", local);
    if (!link)
        return 1;
    boost::shared_ptr<PacketFraming> framing = PacketFraming::create(
        "device", false, dataPhaseEnds(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256).device, link, nullptr, nullptr);
    ScopedDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    const sockaddr_in at = endpoint(deviceAddress, tcpPort);
    if (listener.fd() < 0 || ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener.fd(), 4) != 0)
        return 1;
    if (::write(readyDescriptor, "r", 1) != 1)
        return 1;
    ::close(readyDescriptor);
    std::vector<char> sink(1 << 16);
    for (;;) {
        ScopedDescriptor connection(::accept(listener.fd(), nullptr, nullptr));
        if (connection.fd() < 0)
            return 1;
        while (::recv(connection.fd(), sink.data(), sink.size(), 0) > 0) {
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--device") == 0)
        return runDevice();
    benchmark::Initialize(&argc, argv);
    {
        ImpairedSetup impaired;
        setup = &impaired;
        benchmark::RunSpecifiedBenchmarks();
        setup = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
