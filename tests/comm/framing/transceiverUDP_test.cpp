// The UDP transceiver on loopback: the LAN variant straight to a scripted
// device, and the remote variant connecting by rendezvous.
#include "comm/framing/transceiverUDP.h"

#include "base/configuration.h"
#include "comm/framing/rendezvous.h"
#include "comm/packet/packet.h"
#include "support/completions.h"
#include "support/device_peer.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/scoped_descriptor.h"
#include "support/test_file_selection.h"
#include "support/threads_test_util.h"
#include "support/udp_test_peer.h"
#include "util/zarvo_io_service.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>


namespace {

using namespace std::chrono_literals;
using zarvo::loopbackEndpoint;
using zarvo::openLoopbackSocket;
using zarvo::Framing;
using zarvo::IPXdata;
using zarvo::TransceiverUDP;
using zarvo::UdpTestPeer;
typedef std::vector<uint8_t> Bytes;
typedef boost::asio::ip::udp::endpoint UdpEndpoint;

ZARVO_TEST_FILE_ENVIRONMENT(new zarvo::PacketTestEnvironment);

const UdpEndpoint noAddress(boost::asio::ip::address_v4::any(), 0);

UdpEndpoint withAddress(const char* address, const UdpEndpoint& endpoint)
{
    return UdpEndpoint(boost::asio::ip::make_address(address), endpoint.port());
}

class TransceiverUDPTest : public ::testing::Test
{
protected:
    void SetUp() override { zarvo::Configuration::instance->updateItems({"rendezvousTimeout=300"}); }
    void TearDown() override { zarvo::Configuration::instance->updateItems({"rendezvousTimeout=5000"}); }

    // A connected LAN transceiver, and its address as the device sees it.
    boost::shared_ptr<TransceiverUDP> connectedLan(UdpEndpoint& client)
    {
        auto transceiver = TransceiverUDP::create("lan", true, device_.endpoint());
        transceiver->asyncConnect(results_.handler());
        EXPECT_TRUE(results_.waitFor(1));
        transceiver->trSendPacket(zarvo::encodedDataPacket(1));
        UdpTestPeer::Datagram arrived;
        EXPECT_TRUE(device_.receive(arrived, 2s));
        client = arrived.sender;
        return transceiver;
    }

    UdpTestPeer device_;
    zarvo::Completions results_;
};

TEST_F(TransceiverUDPTest, LanRoundTrip)
{
    auto transceiver = TransceiverUDP::create("lan", true, device_.endpoint());
    EXPECT_EQ(transceiver->connType(), Framing::UDP_LOCAL);
    EXPECT_EQ(transceiver->canSendPacket(), Framing::OK);
    EXPECT_TRUE(transceiver->isOpenConn());
    EXPECT_FALSE(transceiver->rendezvousStats());
    EXPECT_EQ(transceiver->keepAliveInterval(), 5000);
    EXPECT_EQ(transceiver->keepAliveTimeOut(), 13000);
    transceiver->asyncConnect(results_.handler());
    ASSERT_TRUE(results_.waitFor(1));

    const auto packet = zarvo::encodedDataPacket(7);
    EXPECT_EQ(transceiver->trSendPacket(packet), 0);
    UdpTestPeer::Datagram arrived;
    ASSERT_TRUE(device_.receive(arrived, 2s));
    EXPECT_EQ(arrived.bytes, zarvo::wireBytes(packet));

    unsigned char buffer[100] = {};
    transceiver->asyncRecvPacket(buffer, sizeof buffer, results_.bytesHandler());
    device_.send({9, 8, 7}, arrived.sender);
    ASSERT_TRUE(results_.waitFor(2));
    EXPECT_EQ(results_.all()[1], zarvo::Completions::Completion(0, 3));
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{9, 8, 7}));
    EXPECT_EQ(results_.all()[0].first, 0);
}

TEST_F(TransceiverUDPTest, MappedAndCompatibleDeviceAddressesAreUsedAsIpv4)
{
    for (const char* address : {"::ffff:127.0.0.1", "::127.0.0.1"}) {
        SCOPED_TRACE(address);
        auto transceiver = TransceiverUDP::create("lan", true, withAddress(address, device_.endpoint()));
        transceiver->asyncConnect([](const boost::system::error_code&) {});
        EXPECT_EQ(transceiver->peerEndpoint(), device_.endpoint());
        transceiver->trSendPacket(zarvo::encodedDataPacket(1));
        UdpTestPeer::Datagram arrived;
        EXPECT_TRUE(device_.receive(arrived, 2s));
    }
}

TEST_F(TransceiverUDPTest, APlainIpv6DeviceStaysAndSendsFailSilently)
{
    const UdpEndpoint v6 = withAddress("::1", device_.endpoint());
    auto transceiver = TransceiverUDP::create("lan", true, v6);
    transceiver->asyncConnect(results_.handler());
    ASSERT_TRUE(results_.waitFor(1));
    EXPECT_EQ(results_.all()[0].first, 0);
    EXPECT_EQ(transceiver->peerEndpoint(), v6);
    EXPECT_EQ(transceiver->trSendPacket(zarvo::encodedDataPacket(1)), 0);
    UdpTestPeer::Datagram arrived;
    EXPECT_FALSE(device_.receive(arrived, 100ms));
}

TEST_F(TransceiverUDPTest, ASocketThatCannotOpenStillConnects)
{
    zarvo::LogCapture capture;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    auto transceiver = TransceiverUDP::create("lan", true, device_.endpoint());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(capture.contains("Failed to open udp socket."));
    transceiver->asyncConnect(results_.handler());
    ASSERT_TRUE(results_.waitFor(1));
    EXPECT_EQ(results_.all()[0].first, 0);
    EXPECT_FALSE(transceiver->isOpenConn());
    EXPECT_TRUE(transceiver->isClosedConn());
}

TEST_F(TransceiverUDPTest, AfterCloseReceivesStopAndSendsAreIgnored)
{
    zarvo::LogCapture capture;
    auto transceiver = TransceiverUDP::create("lan", true, device_.endpoint());
    transceiver->trClose();
    transceiver->trClose();
    EXPECT_EQ(capture.linesContaining("TransceiverUDP dtor closing UDP socket").size(), 1u);
    EXPECT_TRUE(transceiver->isClosedConn());
    unsigned char buffer[10];
    transceiver->asyncRecvPacket(buffer, sizeof buffer, results_.bytesHandler());
    ASSERT_TRUE(results_.waitFor(1));
    EXPECT_EQ(results_.all()[0], zarvo::Completions::Completion(2, 0));
    EXPECT_EQ(transceiver->trSendPacket(zarvo::encodedDataPacket(1)), 0);
    EXPECT_EQ(transceiver->canSendPacket(), Framing::OK);
    transceiver.reset();
    EXPECT_EQ(capture.linesContaining("TransceiverUDP dtor closing UDP socket").size(), 1u);
}

TEST_F(TransceiverUDPTest, TheDeviceMayAnswerFromAFewTrustedAddressesBesidesThePeer)
{
    UdpEndpoint client;
    auto transceiver = connectedLan(client);
    unsigned char buffer[16];
    // Whether the transceiver takes the sender of one datagram for the peer.
    auto fromPeer = [&](UdpTestPeer& sender) {
        zarvo::Completions received;
        transceiver->asyncRecvPacket(buffer, sizeof buffer, received.bytesHandler());
        sender.send({1}, client);
        EXPECT_TRUE(received.waitFor(1));
        return transceiver->lastSenderIsPeer();
    };

    EXPECT_TRUE(fromPeer(device_));
    // One more address than it keeps.
    std::vector<std::unique_ptr<UdpTestPeer>> rebound;
    for (int i = 0; i < 9; ++i) {
        rebound.push_back(std::make_unique<UdpTestPeer>());
        EXPECT_FALSE(fromPeer(*rebound.back())) << i;
        transceiver->trustLastSender();
        EXPECT_TRUE(fromPeer(*rebound.back())) << i;
    }
    EXPECT_FALSE(fromPeer(*rebound.front())) << "the oldest is forgotten first";
    EXPECT_TRUE(fromPeer(*rebound[1]));
    EXPECT_TRUE(fromPeer(device_));
}

// A burst that waits in the socket when the receive completes is taken
// without further waits, in order, and then nothing more is there.
TEST_F(TransceiverUDPTest, ABurstWaitingInTheSocketIsTakenInOrderWithoutWaiting)
{
    UdpEndpoint client;
    auto transceiver = connectedLan(client);
    const int burst = 200;
    for (int k = 0; k < burst; ++k)
        device_.send({uint8_t(k), uint8_t(k >> 8)}, client);
    unsigned char buffer[16] = {};
    transceiver->asyncRecvPacket(buffer, sizeof buffer, results_.bytesHandler());
    ASSERT_TRUE(results_.waitFor(2));
    std::vector<int> taken = {buffer[0] | buffer[1] << 8};
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (int(taken.size()) < burst && std::chrono::steady_clock::now() < deadline) {
        if (const auto length = transceiver->recvWaitingPacket(buffer, sizeof buffer)) {
            EXPECT_EQ(2u, *length);
            EXPECT_TRUE(transceiver->lastSenderIsPeer());
            taken.push_back(buffer[0] | buffer[1] << 8);
        }
    }
    std::vector<int> expected(burst);
    for (int k = 0; k < burst; ++k)
        expected[k] = k;
    EXPECT_EQ(expected, taken);
    EXPECT_FALSE(transceiver->recvWaitingPacket(buffer, sizeof buffer));
    transceiver->trClose();
    EXPECT_FALSE(transceiver->recvWaitingPacket(buffer, sizeof buffer));
}

// The sequence numbers of what the device gets within the wait.
std::vector<uint16_t> arrivedSequences(UdpTestPeer& device, std::chrono::milliseconds wait)
{
    std::vector<uint16_t> sequences;
    for (const UdpTestPeer::Datagram& datagram : device.receiveAll(wait))
        sequences.push_back(zarvo::receivedPacket(datagram.bytes)->sequence());
    return sequences;
}

std::vector<uint16_t> sequencesFrom(uint16_t first, uint16_t count)
{
    std::vector<uint16_t> sequences(count);
    for (uint16_t k = 0; k < count; ++k)
        sequences[k] = uint16_t(first + k);
    return sequences;
}

// Held sends wait for their release, or leave as soon as a batch is full;
// a send from another thread takes the held ones along in front of it, and
// a close sends what is still held.
TEST_F(TransceiverUDPTest, HeldSendsLeaveInOrderAtTheirRelease)
{
    UdpEndpoint client;
    auto transceiver = connectedLan(client);
    const uint16_t few = 5;
    transceiver->holdSends();
    for (uint16_t k = 0; k < few; ++k)
        transceiver->trSendPacket(zarvo::encodedDataPacket(k));
    EXPECT_TRUE(arrivedSequences(device_, 50ms).empty());
    transceiver->releaseSends();
    EXPECT_EQ(sequencesFrom(0, few), arrivedSequences(device_, 300ms));

    transceiver->holdSends();
    const uint16_t many = uint16_t(zarvo::HeldDatagrams::maxHeld + few);
    for (uint16_t k = 0; k < many; ++k)
        transceiver->trSendPacket(zarvo::encodedDataPacket(uint16_t(100 + k)));
    EXPECT_EQ(sequencesFrom(100, uint16_t(zarvo::HeldDatagrams::maxHeld)), arrivedSequences(device_, 300ms));
    std::thread([&] { transceiver->trSendPacket(zarvo::encodedDataPacket(200)); }).join();
    std::vector<uint16_t> rest = sequencesFrom(uint16_t(100 + zarvo::HeldDatagrams::maxHeld), few);
    rest.push_back(200);
    EXPECT_EQ(rest, arrivedSequences(device_, 300ms));

    transceiver->trSendPacket(zarvo::encodedDataPacket(300));
    transceiver->trClose();
    transceiver->releaseSends();
    EXPECT_EQ(std::vector<uint16_t>{300}, arrivedSequences(device_, 300ms));
}

// One thread at a time sends, without the owner's lock: a packet handed over
// while another thread is inside its send is left to that one, which sends
// it after its own, and the hand-over returns at once; a close waits for the
// running send to end. Several threads may hold at once, and the release of
// one sends what the others keep too.
TEST(HeldDatagramsTest, OneThreadSendsWhatOthersHandOverMeanwhile)
{
    zarvo::HeldDatagrams::Mutex mutex;
    std::atomic<int> sendersInside{0};
    std::atomic<bool> overlapped{false};
    std::vector<uint16_t> sent;
    zarvo::test::Latch firstSendStarted;
    zarvo::test::Latch firstSendMayEnd;
    bool first = true;
    zarvo::HeldDatagrams held([&](const zarvo::HeldDatagrams::Packets& packets,
                                  const zarvo::HeldDatagrams::Datagrams& datagrams) {
        overlapped = overlapped || ++sendersInside > 1;
        EXPECT_EQ(packets.size(), datagrams.size());
        if (std::exchange(first, false)) {
            firstSendStarted.open();
            firstSendMayEnd.wait();
        }
        for (const auto& packet : packets)
            sent.push_back(packet->sequence());
        --sendersInside;
    });
    const auto hand = [&](uint16_t sequence) {
        zarvo::HeldDatagrams::Lock lock(mutex);
        held.hand(zarvo::encodedDataPacket(sequence), lock);
    };

    std::thread sender([&] { hand(0); });
    ASSERT_TRUE(firstSendStarted.wait());
    auto meanwhile = std::async(std::launch::async, [&] { hand(1); });
    EXPECT_EQ(std::future_status::ready, meanwhile.wait_for(zarvo::test::boundedWait))
        << "a hand-over waited for another thread's send";
    auto close = std::async(std::launch::async, [&] {
        zarvo::HeldDatagrams::Lock lock(mutex);
        held.sendNow(lock);
    });
    firstSendMayEnd.open();
    sender.join();
    close.get();
    EXPECT_EQ((std::vector<uint16_t>{0, 1}), sent);

    std::thread([&] {
        zarvo::HeldDatagrams::Lock lock(mutex);
        held.hold();
        held.hand(zarvo::encodedDataPacket(2), lock);
    }).join();
    {
        zarvo::HeldDatagrams::Lock lock(mutex);
        held.hold();
        held.hand(zarvo::encodedDataPacket(3), lock);
    }
    EXPECT_EQ(size_t(2), sent.size()) << "a held packet left before a release";
    {
        zarvo::HeldDatagrams::Lock lock(mutex);
        held.release(lock);
    }
    EXPECT_EQ((std::vector<uint16_t>{0, 1, 2, 3}), sent);
    EXPECT_FALSE(overlapped) << "two threads sent at once";
}

// Runs the work on a thread of its own in a fresh network namespace whose
// loopback passes 1 Mbit/s, so that a burst fills a socket's send buffer and
// sends have to wait; the namespace goes with the thread. False when it
// cannot be made (root, and tc's tbf, are needed).
bool runOnThrottledLoopback(const std::function<void()>& work)
{
    bool made = false;
    std::thread inside([&] {
        made = ::getuid() == 0 && ::unshare(CLONE_NEWNET) == 0 &&
               std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 1mbit burst 4000 limit 4000000 "
                           "2>/dev/null") == 0;
        if (made)
            work();
    });
    inside.join();
    return made;
}

// A test's packets by their sequence numbers, as runs ("0-45 47 46 48-299"):
// GoogleTest prints only the first 32 elements of a container.
std::string sequenceRuns(const std::vector<uint16_t>& sequences)
{
    std::ostringstream runs;
    for (size_t first = 0; first < sequences.size();) {
        size_t last = first;
        while (last + 1 < sequences.size() && sequences[last + 1] == uint16_t(sequences[last] + 1))
            ++last;
        runs << (first ? " " : "") << sequences[first];
        if (last > first)
            runs << "-" << sequences[last];
        first = last + 1;
    }
    return runs.str();
}

// The UDP payloads the loopback of this thread's namespace sends to a port,
// in the order it sends them. They are read off the device as it transmits,
// one at a time; the receiving side may not keep that order, as a throttled
// loopback delivers each datagram on the processor that released it.
class LoopbackSends
{
public:
    explicit LoopbackSends(uint16_t port)
        : port_(port), socket_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)))
    {
        // Room for every datagram of a test, as the device's receive buffer has.
        const int room = 8 << 20;
        sockaddr_ll device{};
        device.sll_family = AF_PACKET;
        // Every protocol: only such a socket sees what the device transmits.
        device.sll_protocol = htons(ETH_P_ALL);
        device.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
        ready_ = socket_.fd() >= 0 &&
                 ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) == 0 &&
                 ::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&device), sizeof device) == 0;
    }

    bool ready() const { return ready_; }

    // What was sent to the port, until `count` payloads or a quiet `wait`.
    std::vector<Bytes> payloads(size_t count, std::chrono::milliseconds wait) const
    {
        constexpr size_t ipv4Header = 20;
        constexpr size_t udpHeader = 8;
        std::vector<Bytes> sent;
        Bytes packet(65536);
        pollfd readable{socket_.fd(), POLLIN, 0};
        while (sent.size() < count && ::poll(&readable, 1, static_cast<int>(wait.count())) > 0) {
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            const ssize_t length = ::recvfrom(socket_.fd(), packet.data(), packet.size(), 0,
                                              reinterpret_cast<sockaddr*>(&from), &fromLength);
            // Each datagram passes the loopback twice: once out, once in.
            if (length < ssize_t(ipv4Header + udpHeader) || from.sll_pkttype != PACKET_OUTGOING)
                continue;
            const size_t header = size_t(packet[0] & 0x0f) * 4;
            if ((packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP || size_t(length) < header + udpHeader ||
                (uint16_t(packet[header + 2] << 8) | packet[header + 3]) != port_)
                continue;
            sent.emplace_back(packet.begin() + long(header + udpHeader), packet.begin() + length);
        }
        return sent;
    }

private:
    uint16_t port_;
    zarvo::ScopedDescriptor socket_;
    bool ready_ = false;
};

// The first sends go out at once; once the send buffer (sized for a window
// of 10 segments here) is full they wait on the io service, and the ones
// after them queue behind, so every packet leaves in order, and the device
// gets all of them. The device reads only once all are handed over: its
// receive buffer holds them all, as the system's default (some 256
// datagrams this small) would not when the sends take long.
TEST_F(TransceiverUDPTest, SendsThatMustWaitStillLeaveInOrder)
{
    zarvo::Configuration::instance->updateItems({"streamDefaultWindowSize=10"});
    const int packets = 300;
    // Well above what the system charges a datagram this small (some 830 bytes).
    const int deviceBufferPerPacket = 2048;
    std::vector<uint16_t> left;
    std::vector<uint16_t> arrived;
    const bool ran = runOnThrottledLoopback([&] {
        UdpTestPeer device;
        device.requestReceiveBuffer(packets * deviceBufferPerPacket);
        const LoopbackSends sends(device.endpoint().port());
        ASSERT_TRUE(sends.ready()) << "no packet socket on the loopback";
        auto transceiver = TransceiverUDP::create("throttled", true, device.endpoint());
        transceiver->asyncConnect([](const boost::system::error_code&) {});
        for (int k = 0; k < packets; ++k)
            EXPECT_EQ(0, transceiver->trSendPacket(zarvo::encodedDataPacket(uint16_t(k))));
        for (const Bytes& payload : sends.payloads(packets, 3s))
            left.push_back(zarvo::receivedPacket(payload)->sequence());
        for (const UdpTestPeer::Datagram& datagram : device.receiveAll(1s))
            arrived.push_back(zarvo::receivedPacket(datagram.bytes)->sequence());
        transceiver->trClose();
    });
    zarvo::Configuration::instance->updateItems({"streamDefaultWindowSize=1000"});
    if (!ran)
        GTEST_SKIP() << "needs root and tc's tbf to throttle a loopback of its own";
    std::vector<uint16_t> expected(packets);
    for (int k = 0; k < packets; ++k)
        expected[k] = uint16_t(k);
    EXPECT_TRUE(expected == left) << "left: " << sequenceRuns(left);
    std::sort(arrived.begin(), arrived.end());
    EXPECT_TRUE(expected == arrived) << "arrived: " << sequenceRuns(arrived);
}

// The remote variant against a device that runs its own rendezvous.
class RemoteTransceiverTest : public TransceiverUDPTest
{
protected:
    static constexpr uint32_t devicePart = 42;

    boost::shared_ptr<TransceiverUDP> remote(const IPXdata& device)
    {
        clientSocket_ = openLoopbackSocket();
        client_ = IPXdata(loopbackEndpoint(clientSocket_), loopbackEndpoint(clientSocket_), 0);
        return TransceiverUDP::createOnSocket("remote", clientSocket_, devicePart, true, client_, device);
    }

    std::shared_ptr<zarvo::udp::socket> clientSocket_;
    IPXdata client_;
};

TEST_F(RemoteTransceiverTest, RendezvousChoosesSocketAndPeer)
{
    zarvo::Configuration::instance->updateItems({"rendezvousTimeout=3000"});
    zarvo::LogCapture capture;
    auto deviceSocket = openLoopbackSocket();
    const IPXdata deviceIpx(loopbackEndpoint(deviceSocket), loopbackEndpoint(deviceSocket), 0);
    auto transceiver = remote(deviceIpx);
    EXPECT_EQ(transceiver->connType(), Framing::UDP_P2P);
    auto device = boost::make_shared<zarvo::Rendezvous>("device", devicePart);
    zarvo::Completions deviceResult;
    device->asyncConnect(deviceSocket, deviceIpx, client_, deviceResult.handler());
    transceiver->asyncConnect(results_.handler());

    ASSERT_TRUE(results_.waitFor(1));
    EXPECT_EQ(results_.all()[0].first, 0);
    EXPECT_EQ(transceiver->peerEndpoint(), loopbackEndpoint(deviceSocket));
    ASSERT_TRUE(transceiver->rendezvousStats());
    EXPECT_EQ(transceiver->rendezvousStats()->deviceAddress, boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_TRUE(capture.contains("remote Rendezvous succeded with peer 127.0.0.1:"));
    EXPECT_TRUE(transceiver->isOpenConn());

    // Packets now go over the chosen path.
    ASSERT_TRUE(deviceResult.waitFor(1));
    auto deviceEnd = TransceiverUDP::createOnSocket("device", device->chosenSocket(), devicePart, true, {}, {});
    const auto packet = zarvo::encodedDataPacket(5);
    transceiver->trSendPacket(packet);
    Bytes buffer(100);
    for (int i = 0; i < 10; ++i) {
        zarvo::Completions arrived;
        deviceEnd->asyncRecvPacket(buffer.data(), buffer.size(), arrived.bytesHandler());
        ASSERT_TRUE(arrived.waitFor(1));
        // Rendezvous datagrams still under way are not the packet.
        if (buffer[8] != 131) {
            buffer.resize(arrived.all()[0].second);
            break;
        }
    }
    EXPECT_EQ(buffer, zarvo::wireBytes(packet));
}

TEST_F(RemoteTransceiverTest, AFailedRendezvousClosesBeforeTheCallback)
{
    zarvo::LogCapture capture;
    auto transceiver = remote(IPXdata(noAddress, noAddress, 0));
    bool closedAtCallback = false;
    transceiver->asyncConnect([&](const boost::system::error_code& error) {
        closedAtCallback = transceiver->isClosedConn();
        results_.handler()(error);
    });
    ASSERT_TRUE(results_.waitFor(1));
    EXPECT_EQ(results_.all()[0].first, 13);
    EXPECT_TRUE(closedAtCallback);
    EXPECT_TRUE(capture.contains("remote Rendezvous failed, statistics Rendezvous stats. Ports opened 0"));
    EXPECT_TRUE(transceiver->rendezvousStats());
}

TEST_F(RemoteTransceiverTest, CloseDuringTheRendezvousGives13)
{
    zarvo::Configuration::instance->updateItems({"rendezvousTimeout=5000"});
    auto transceiver = remote(IPXdata(noAddress, noAddress, 0));
    transceiver->asyncConnect(results_.handler());
    transceiver->trClose();
    ASSERT_TRUE(results_.waitFor(1, 2s));
    EXPECT_EQ(results_.all()[0].first, 13);
    EXPECT_TRUE(transceiver->isClosedConn());
}

} // namespace
