/*
 * Tests the UDP channel and its socket with real datagrams on loopback. An incoming datagram goes
 * from the socket's receive handler through the channel to a recording factory, and the message
 * made from it is posted to the automata list. The list is left idle in the fixture tests, so a
 * posted message stays visible there. In the other direction, raw bytes, packets and messages are
 * sent to a plain blocking socket and compared byte for byte. A second fixture calls the receive
 * handler directly to play out errors, and a last part covers the whole way to an automata.
 * Receiving and the completion of sends happen on an io thread, so results are polled or read from
 * the captured log.
 */
#include "base/log.h"
#include "comm/handshake/facade.h"
#include "comm/packet/packet.h"
#include "framework/facademessage.h"
#include "framework/automatalist.h"
#include "framework/udpchannel.h"
#include "framework/udpmessage.h"
#include "framework/udpsocket.h"
#include "support/channels_test_util.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/scoped_descriptor.h"
#include "support/threads_test_util.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using boost::asio::ip::make_address;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
using channels_test::RecordingFactory;
using zarvo::test::waitUntil;

namespace {

// A plain blocking UDP socket on a loopback address, the channel's real peer.
// Every receive gives up after a few seconds.
class LoopbackPeer
{
public:
    // Port 0 lets the system pick a free port, so tests do not collide.
    explicit LoopbackPeer(const std::string& loopback) : LoopbackPeer(UdpEndpoint(make_address(loopback), 0)) {}
    explicit LoopbackPeer(const UdpEndpoint& local) : socket_(::socket(local.protocol().family(), SOCK_DGRAM, 0))
    {
        // A failure leaves ok() false instead of ending the test. Callers must check it, and the
        // IPv6 test uses it to skip where the address is missing.
        if (socket_.fd() < 0)
            return;
        timeval timeout{5, 0};
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::bind(socket_.fd(), local.data(), static_cast<socklen_t>(local.size())) != 0)
            return;
        UdpEndpoint bound;
        // getsockname needs the room available on the way in and gives the real length back; the
        // resize below applies it. This is how the port chosen by the system becomes known, which
        // the tests then expect as the sender.
        socklen_t size = static_cast<socklen_t>(bound.capacity());
        ::getsockname(socket_.fd(), bound.data(), &size);
        bound.resize(size);
        endpoint_ = bound;
        ok_ = true;
    }

    bool ok() const { return ok_; }
    const UdpEndpoint& endpoint() const { return endpoint_; }

    bool sendTo(const UdpEndpoint& destination, const std::string& text)
    {
        return ::sendto(socket_.fd(), text.data(), text.size(), 0, destination.data(),
                        static_cast<socklen_t>(destination.size())) == static_cast<ssize_t>(text.size());
    }
    // The next datagram, or "<timeout>".
    std::string receive()
    {
        char buffer[2048];
        // A longer datagram would be cut to 2048 bytes. An empty one gives an empty string, which
        // is distinct from the timeout text.
        const ssize_t n = ::recv(socket_.fd(), buffer, sizeof buffer, 0);
        return n < 0 ? std::string("<timeout>") : std::string(buffer, static_cast<size_t>(n));
    }

private:
    zarvo::ScopedDescriptor socket_;
    bool ok_ = false;
    UdpEndpoint endpoint_;
};

// Sends a given string as its serialised form. One special text makes toBuffer fail while the size
// is still reported, to reach the channel's error path.
class BytesMessage : public UDPMessage
{
public:
    explicit BytesMessage(std::string bytes) : UDPMessage(AutomataId('x', 1, 0), AutomataId()), bytes_(std::move(bytes))
    {
    }
    uint32_t messageBufferSize() const override { return static_cast<uint32_t>(bytes_.size()); }
    boost::shared_ptr<unsigned char[]> toBuffer() const override
    {
        if (bytes_ == "<no buffer>")
            return boost::shared_ptr<unsigned char[]>();
        // A new buffer per call, owned by the caller, so the bytes stay valid after the message is
        // gone.
        boost::shared_ptr<unsigned char[]> data(new unsigned char[bytes_.size()]);
        std::memcpy(data.get(), bytes_.data(), bytes_.size());
        return data;
    }

private:
    std::string bytes_;
};

UdpEndpoint onLoopback(const UdpEndpoint& local, const std::string& loopback)
{
    // Keeps only the port of the channel's socket. A socket bound to [::]:40000, for instance, is
    // reached at port 40000 on whichever loopback address is given.
    return UdpEndpoint(make_address(loopback), local.port());
}

class UDPChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        framework_test::configure();
        // Many checks look for these log lines, which have to be enabled before a channel starts.
        zarvo::Log::enableEnum(zarvo::Log::MESSAGE,
                               zarvo::LogMask::error | zarvo::LogMask::debug | zarvo::LogMask::trace, __FILE__,
                               __LINE__);
    }

    // An initialised and running channel.
    boost::shared_ptr<UDPChannel> startChannel()
    {
        boost::shared_ptr<UDPChannel> channel = UDPChannel::create(list, factory);
        // Starts at a value that is not success, so the 0 below must have been written by
        // initialise.
        int reason = -1;
        EXPECT_TRUE(channel->initialise(reason));
        EXPECT_EQ(0, reason);
        EXPECT_TRUE(channel->run());
        return channel;
    }

    zarvo::LogSetting logSetting{true};
    zarvo::LogCapture capture;
    std::shared_ptr<AutomataList> list = AutomataList::create("udpchannel test");
    // Messages made by this factory are for c:7:0, the id that the end-to-end test also gives its
    // automata.
    boost::shared_ptr<RecordingFactory> factory{new RecordingFactory(AutomataId('c', 7, 0))};
};

TEST_F(UDPChannelTest, AnIPv4SenderArrivesAsIPv4AndTheMessageIsPosted)
{
    boost::shared_ptr<UDPChannel> channel = startChannel();
    LoopbackPeer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok());

    ASSERT_TRUE(peer.sendTo(onLoopback(channel->localEndpoint(), "127.0.0.1"), "hello"));
    // The message is posted after the factory has run, so the factory's record can be read below
    // without more waiting.
    ASSERT_TRUE(waitUntil([&] { return !list->empty(); }));

    ASSERT_EQ(1u, factory->count());
    const channels_test::Received received = factory->received().front();
    EXPECT_EQ("hello", std::string(received.bytes.begin(), received.bytes.end()));
    EXPECT_EQ(peer.endpoint(), received.sender.endpointUdp());
    // A socket serving both families reports an IPv4 sender in its mapped IPv6 form. The channel
    // has to turn it back, or it would not equal the peer's own endpoint.
    EXPECT_TRUE(received.sender.endpointUdp().address().is_v4());
    // The sender carries the channel it came in on, so an answer can go back the same way.
    EXPECT_EQ(channel, received.sender.channel());
    EXPECT_TRUE(capture.contains("UDPChannel: Enqueue Message: Network from "));
}

TEST_F(UDPChannelTest, AnIPv6SenderKeepsItsAddress)
{
    boost::shared_ptr<UDPChannel> channel = startChannel();
    // An IPv4 local address means that the channel had to do without IPv6.
    if (channel->localEndpoint().address().is_v4())
        GTEST_SKIP() << "no IPv6 on this host";
    LoopbackPeer peer("::1");
    if (!peer.ok())
        GTEST_SKIP() << "no ::1 on this host";

    ASSERT_TRUE(peer.sendTo(onLoopback(channel->localEndpoint(), "::1"), "six"));
    ASSERT_TRUE(waitUntil([&] { return factory->count() == 1; }));
    EXPECT_EQ(peer.endpoint(), factory->received().front().sender.endpointUdp());
}

TEST_F(UDPChannelTest, ADatagramThatMakesNoMessageIsDroppedAndReceivingGoesOn)
{
    boost::shared_ptr<UDPChannel> channel = startChannel();
    LoopbackPeer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok());
    const UdpEndpoint destination = onLoopback(channel->localEndpoint(), "127.0.0.1");

    const std::string dropped = "No message";
    ASSERT_TRUE(peer.sendTo(destination, dropped));
    // The factory saw the datagram but made no message of it, so the count goes up while the list
    // stays empty.
    ASSERT_TRUE(waitUntil([&] { return factory->count() == 1; }));
    EXPECT_TRUE(list->empty());
    // By its length: the log thread may still deliver the line of the
    // previous test's datagram into this test's capture.
    EXPECT_FALSE(capture.contains(" Length " + std::to_string(dropped.size())));

    ASSERT_TRUE(peer.sendTo(destination, "second"));
    // Proves that a new receive was armed after the dropped datagram.
    ASSERT_TRUE(waitUntil([&] { return !list->empty(); }));
    EXPECT_EQ(2u, factory->count());
}

TEST_F(UDPChannelTest, SendsBytesMessagesAndMapsIPv4OnAnIPv6Socket)
{
    boost::shared_ptr<UDPChannel> channel = startChannel();
    LoopbackPeer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok());
    // An IPv4 destination, although the channel's socket may be IPv6; the channel then has to map
    // the address before sending.
    const zarvo::Endpoint destination(peer.endpoint());

    const std::string raw = "raw bytes";
    EXPECT_TRUE(channel->sendMessage(destination, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
    // Each send is read back before the next one, so the checks do not depend on the order in
    // which datagrams arrive.
    EXPECT_EQ(raw, peer.receive());

    EXPECT_TRUE(channel->sendMessage(destination, boost::shared_ptr<Message>(new BytesMessage("a message"))));
    EXPECT_EQ("a message", peer.receive());

    auto packet = std::make_shared<zarvo::Packet>(zarvo::Header::DATA, zarvo::NSI{1, 2, 3});
    ASSERT_TRUE(packet->encode());
    const zarvo::OBuffer& encoded = *packet->getOBuffer();
    EXPECT_TRUE(channel->sendMessage(destination, packet));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(encoded.start()), encoded.used()), peer.receive());

    boost::shared_ptr<zarvo::Facade> handshake(new zarvo::Facade);
    handshake->setPacket(std::make_shared<zarvo::Packet>(2, zarvo::Header::CP_REQ_SP, uint32_t(7)));
    // No encode call here, unlike the packet above: getTransmitBuffer must yield the encoded
    // request, and the same bytes must reach the peer.
    const auto request = handshake->getTransmitBuffer();
    ASSERT_TRUE(request);
    EXPECT_TRUE(channel->sendMessage(destination, boost::shared_ptr<Message>(new FacadeMessage(handshake, AutomataId('c', 1, 0)))));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request->start()), request->size()), peer.receive());
    // The receives above have already shown the four sends done, so a logged failure would be a
    // real one.
    EXPECT_FALSE(capture.contains("Failed to send UDP packet"));
}

TEST_F(UDPChannelTest, TheSendLogShowsTheMappedDestination)
{
    boost::shared_ptr<UDPChannel> channel = startChannel();
    if (channel->localEndpoint().address().is_v4())
        GTEST_SKIP() << "no IPv6 on this host";
    // The line with the destination is written at trace level of the protocol log, which the
    // fixture leaves alone.
    zarvo::Log::enableEnum(zarvo::Log::PROTOCOL, zarvo::LogMask::trace, __FILE__, __LINE__);
    auto packet = std::make_shared<zarvo::Packet>(zarvo::Header::DATA, zarvo::NSI{1, 2, 3});
    ASSERT_TRUE(packet->encode());

    // True means only that the send was accepted. Nobody has to answer at this address, as just
    // the log line is checked.
    EXPECT_TRUE(channel->sendMessage(zarvo::Endpoint(UdpEndpoint(make_address("192.0.2.7"), 5566)), packet));
    EXPECT_TRUE(capture.contains(" ---> [::ffff:192.0.2.7]:5566"));
}

TEST_F(UDPChannelTest, RefusesWhatCannotBeSerialised)
{
    boost::shared_ptr<UDPChannel> channel = startChannel();
    const zarvo::Endpoint destination(UdpEndpoint(make_address("127.0.0.1"), 9));

    EXPECT_FALSE(channel->sendMessage(destination, boost::shared_ptr<Message>()));
    EXPECT_TRUE(capture.contains("UDPChannel: Got null message"));

    // A plain Message has no serialised form, so it is refused by its type before a buffer is
    // asked for.
    EXPECT_FALSE(channel->sendMessage(destination, boost::shared_ptr<Message>(new Message(AutomataId(), AutomataId()))));
    EXPECT_TRUE(capture.contains("UDPChannel: Received message of wrong type (not FacadeMessage): "));

    // The text is 11 characters long, and this is the size named in the log line although no
    // buffer was made.
    EXPECT_FALSE(channel->sendMessage(destination, boost::shared_ptr<Message>(new BytesMessage("<no buffer>"))));
    EXPECT_TRUE(capture.contains(
        "UDPChannel: Error creating buffer for UDP message - or out of memory (11 bytes) sending UDPMessage"));

    EXPECT_FALSE(channel->sendMessage(destination, std::shared_ptr<zarvo::Packet>()));
}

TEST_F(UDPChannelTest, WithoutASocketNothingIsSent)
{
    // Without initialise there is no socket, so the send is refused at once. run and getName still
    // work in this state.
    boost::shared_ptr<UDPChannel> channel = UDPChannel::create(list, factory);
    const unsigned char byte = 1;
    EXPECT_FALSE(channel->sendMessage(zarvo::Endpoint(UdpEndpoint(make_address("127.0.0.1"), 9)), &byte, 1));
    EXPECT_TRUE(channel->run());
    EXPECT_EQ("UDPChannel", channel->getName());
}

TEST_F(UDPChannelTest, CanSendToEveryUdpAddressButTheEmptyOne)
{
    // Never initialised: the answer depends on the endpoint alone and not on an open socket.
    boost::shared_ptr<UDPChannel> channel = UDPChannel::create(list, factory);
    struct Case
    {
        const char* name;
        zarvo::Endpoint endpoint;
        bool expected;
    };
    // A default UDP endpoint is the IPv4 any address with port 0, and only that combination counts
    // as empty. Setting either the port or the address, or using the IPv6 any address, is enough
    // to be accepted. The websocket endpoint is refused for its kind.
    const Case cases[] = {
        {"empty", zarvo::Endpoint(), false},
        {"websocket", zarvo::Endpoint(boost::weak_ptr<zarvo::WebsocketConnection>(), boost::weak_ptr<NetworkChannel>()),
         false},
        {"0.0.0.0:0", zarvo::Endpoint(UdpEndpoint(make_address("0.0.0.0"), 0)), false},
        {"[::]:0", zarvo::Endpoint(UdpEndpoint(make_address("::"), 0)), true},
        {"0.0.0.0:5566", zarvo::Endpoint(UdpEndpoint(make_address("0.0.0.0"), 5566)), true},
        {"192.0.2.7:0", zarvo::Endpoint(UdpEndpoint(make_address("192.0.2.7"), 0)), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, channel->canSendMessage(c.endpoint)) << c.name;
}

TEST_F(UDPChannelTest, ConvertsEmbeddedIPv4Senders)
{
    // Both the mapped and the older compatible form give back the IPv4 address. The IPv6 loopback
    // and any addresses also begin with 96 zero bits, like the compatible form, so they are the
    // cases that a simple prefix test would wrongly convert.
    const struct
    {
        const char* from;
        const char* to;
    } cases[] = {
        {"::ffff:192.0.2.7", "192.0.2.7"}, {"::192.0.2.7", "192.0.2.7"}, {"::1", "::1"},
        {"::", "::"},                      {"2001:db8::7", "2001:db8::7"}, {"10.0.0.1", "10.0.0.1"},
    };
    for (const auto& c : cases) {
        const UdpEndpoint converted = UDPChannel::convertToIPv4EpIfPossible(UdpEndpoint(make_address(c.from), 5566));
        // The port must come through the conversion unchanged.
        EXPECT_EQ(UdpEndpoint(make_address(c.to), 5566), converted) << c.from;
    }
}

TEST_F(UDPChannelTest, AfterCloseSendsFailOnTheIoThreadAndAfterStopNothingIsLogged)
{
    boost::shared_ptr<UDPChannel> channel = startChannel();
    const zarvo::Endpoint destination(UdpEndpoint(make_address("127.0.0.1"), 9));
    const unsigned char byte = 1;

    channel->close();
    // Closing ends the pending receive with an error, and this line shows that the io thread has
    // dealt with it.
    ASSERT_TRUE(waitUntil([&] { return capture.contains(": Exception while closing... not error: "); }));
    // Still true, because the call only hands the send to the io thread; the failure shows later,
    // and only in the log.
    EXPECT_TRUE(channel->sendMessage(destination, &byte, 1));
    ASSERT_TRUE(waitUntil([&] { return capture.contains("Failed to send UDP packet: stopped"); }));

    channel->stop();
    // Removes the failure logged before the stop, which would otherwise satisfy the search below.
    // After stop no io thread is left to run the send, so a new line cannot appear.
    capture.clear();
    EXPECT_TRUE(channel->sendMessage(destination, &byte, 1));
    EXPECT_FALSE(capture.contains("Failed to send UDP packet"));
}

TEST_F(UDPChannelTest, TheCreationLineNamesTheBufferSizes)
{
    // The creation line is written at info level while the channel initialises, so this must come
    // before startChannel.
    zarvo::Log::enableEnum(zarvo::Log::MESSAGE, zarvo::LogMask::info, __FILE__, __LINE__);
    boost::shared_ptr<UDPChannel> channel = startChannel();
    std::ostringstream bound;
    bound << channel->localEndpoint();
    const std::string head = "UDP socket created, bound to " + bound.str() + ". Send buffer size: ";
    const std::vector<std::string> lines = capture.linesContaining(head);
    ASSERT_EQ(1u, lines.size()) << ::testing::PrintToString(capture.lines());
    const std::string sizes = lines[0].substr(lines[0].find(head) + head.size());
    // The sizes depend on the system, so only their form is checked: two decimal numbers without a
    // leading zero, which also rules out 0.
    EXPECT_TRUE(std::regex_match(sizes, std::regex("[1-9][0-9]*, Recv buffer size: [1-9][0-9]*"))) << lines[0];
}

// With the io thread stopped the send stays pending, so what it holds shows.
TEST_F(UDPChannelTest, APendingPacketSendSharesThePacketsBufferInsteadOfACopy)
{
    boost::shared_ptr<UDPChannel> channel = startChannel();
    channel->stop();
    auto packet = std::make_shared<zarvo::Packet>(zarvo::Header::DATA, zarvo::NSI{1, 2, 3});
    ASSERT_TRUE(packet->encode());
    // A weak pointer, so that the test does not keep the buffer alive itself.
    const std::weak_ptr<zarvo::OBufferOwner> buffer = packet->getOBuffer();

    EXPECT_TRUE(channel->sendMessage(zarvo::Endpoint(UdpEndpoint(make_address("127.0.0.1"), 9)), packet));
    // Drops the test's last hold on the packet. The buffer survives only if the pending send
    // shares it; a send working on a copy would let it expire here.
    packet.reset();
    EXPECT_FALSE(buffer.expired());
}

TEST_F(UDPChannelTest, APortInUseFailsWithTheSocketCreationReason)
{
    boost::shared_ptr<UDPChannel> first = startChannel();
    boost::shared_ptr<UDPChannel> second = UDPChannel::create(list, factory);
    // Set before initialise, which is where the socket is bound.
    second->setLocalPort(first->localEndpoint().port());
    int reason = -1;
    EXPECT_FALSE(second->initialise(reason));
    EXPECT_EQ(1000003, reason);
    EXPECT_TRUE(capture.contains("Can't create UDP socket on port: "));
    EXPECT_TRUE(capture.contains("Could not initialise a single socket. Failing."));

    // Above the largest port, 65535. Cut to 16 bits it would become 4464 and might bind by
    // accident, so it has to be refused as it stands.
    second->setLocalPort(70000);
    // Reset, so that the reason left by the first failure cannot pass for the second one.
    reason = -1;
    EXPECT_FALSE(second->initialise(reason));
    EXPECT_EQ(1000003, reason);
}

TEST_F(UDPChannelTest, TheLastReferenceMayGoWhileADatagramIsHandled)
{
    zarvo::Log::enableEnum(zarvo::Log::APP, zarvo::LogMask::info, __FILE__, __LINE__);
    zarvo::test::Latch inFactory;
    zarvo::test::Latch released;
    // Installed before the channel starts, because the io thread calls it. It holds that thread
    // inside the handling of the datagram until the test lets go.
    factory->onCreate = [&] {
        inFactory.open();
        released.wait();
    };
    boost::shared_ptr<UDPChannel> channel = startChannel();
    LoopbackPeer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.sendTo(onLoopback(channel->localEndpoint(), "127.0.0.1"), "last"));
    ASSERT_TRUE(inFactory.wait());

    // The handler is still inside the factory, so the channel must survive this. Its last
    // reference then goes on the io thread, once the latch is opened.
    channel.reset();
    released.open();
    // The io thread cannot join itself; the channel hands that to another thread.
    ASSERT_TRUE(waitUntil([&] { return capture.contains("stopped, stopped 1 IO thread(s) [udpchannel]"); }));
    EXPECT_TRUE(capture.contains("UDPChannel::~UDPChannel"));
}

// The socket of a channel on an io service of the test's own, so that the
// test decides what its receive handler sees.
class UDPSocketReceiveTest : public UDPChannelTest
{
protected:
    void SetUp() override
    {
        UDPChannelTest::SetUp();
        int reason = -1;
        // The handler passes datagrams to a channel that is never initialised and so has no socket
        // or receive loop of its own to disturb the counts. Port 0 again means any free port.
        socket = UDPSocket::createUDPSocket(
            0, service->getIoService(),
            [this](const unsigned char* bytes, std::size_t length, const boost::asio::ip::udp::endpoint& sender) {
                channel->handleNewUDPMessage(bytes, length, sender);
            },
            reason);
        ASSERT_TRUE(socket);
    }
    void TearDown() override
    {
        // The socket goes before the service whose thread serves it. It is null when creating it
        // failed in SetUp.
        if (socket)
            socket->close();
        socket.reset();
        service->stop();
    }

    // Runs the calls on the io thread and returns once they and everything
    // they posted before have run.
    void onIoThread(const std::function<void()>& calls)
    {
        std::promise<void> done;
        boost::asio::post(service->getIoService(), calls);
        // The service has one io thread, which runs posts in order, so this marker comes after the
        // calls. Work that the calls post themselves lands behind the marker; tests follow up with
        // an empty round to flush that as well.
        boost::asio::post(service->getIoService(), [&] { done.set_value(); });
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(zarvo::test::boundedWait));
    }
    // Calls the handler as if that many receives had failed in a row. It must run on the io
    // thread, as real completions do.
    void fail(int times)
    {
        for (int i = 0; i < times; ++i)
            socket->receiveHandler(boost::asio::error::no_buffer_space, 0);
    }
    // Counts the receives armed so far by their log lines. The setup arms none, as the test of a
    // cancelled receive ends with 0.
    size_t armedReceives() { return capture.linesContaining("socket_.async_receive_from ").size(); }

    std::shared_ptr<zarvo::ZarvoIoService> service = zarvo::ZarvoIoService::createStarted("udpsocket test", 1);
    boost::shared_ptr<UDPChannel> channel = UDPChannel::create(list, factory);
    boost::shared_ptr<UDPSocket> socket;
};

TEST_F(UDPSocketReceiveTest, ATransientErrorArmsTheReceiveAgain)
{
    onIoThread([&] { fail(1); });
    ASSERT_TRUE(waitUntil([&] { return armedReceives() == 1; }));
    EXPECT_TRUE(capture.contains(": Caught an exception ("));

    LoopbackPeer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.sendTo(onLoopback(socket->localEndpoint(), "127.0.0.1"), "after the error"));
    ASSERT_TRUE(waitUntil([&] { return factory->count() == 1; }));
}

TEST_F(UDPSocketReceiveTest, OnlyACapOfFailuresInARowEndsTheLoop)
{
    const int cap = UDPSocket::maxConsecutiveReceiveFailures;
    // One failure short of the cap: each of them arms a new receive. With a cap of 10 that makes
    // 9.
    onIoThread([&] { fail(cap - 1); });
    onIoThread([] {});
    EXPECT_EQ(static_cast<size_t>(cap - 1), armedReceives());
    EXPECT_FALSE(capture.contains("times in a row"));

    // A received datagram starts the count again.
    onIoThread([&] {
        // Even an empty datagram counts as received. It arms one receive and clears the count, so
        // another cap - 1 failures fit in. With a cap of 10 the total is 9 + 1 + 9 = 19, or 2 *
        // cap - 1.
        socket->receiveHandler(boost::system::error_code(), 0);
        fail(cap - 1);
    });
    onIoThread([] {});
    EXPECT_EQ(static_cast<size_t>(2 * cap - 1), armedReceives());
    EXPECT_FALSE(capture.contains("times in a row"));

    // Completes a full run of failures. No receive is armed for it, so the total stays the same,
    // and giving up is logged once.
    onIoThread([&] { fail(1); });
    onIoThread([] {});
    EXPECT_EQ(static_cast<size_t>(2 * cap - 1), armedReceives());
    EXPECT_EQ(1u, capture.linesContaining("times in a row").size());
}

TEST_F(UDPSocketReceiveTest, ACancelledReceiveIsNotArmedAgain)
{
    // Asio reports this error when a socket is closed or its operations are cancelled. The error
    // is logged like others, but arming again would keep a closing socket busy.
    onIoThread([&] { socket->receiveHandler(boost::asio::error::operation_aborted, 0); });
    onIoThread([] {});
    EXPECT_EQ(0u, armedReceives());
    EXPECT_TRUE(capture.contains(": Caught an exception ("));
}

TEST(UDPChannelEndToEnd, ADatagramReachesTheAutomata)
{
    framework_test::configure();
    framework_test::TestApplication application("udp end to end");
    // Same id as the automata below; this is how the posted message finds its receiver.
    boost::shared_ptr<RecordingFactory> factory(new RecordingFactory(AutomataId('c', 7, 0)));
    int reason = -1;
    ASSERT_TRUE(application.initialise(reason));
    boost::shared_ptr<UDPChannel> channel = UDPChannel::create(application.getAutomataList(), factory);
    ASSERT_TRUE(channel->initialise(reason));
    // The test does not run the channel itself: it is handed to the application, as is the
    // automata, before run is called.
    application.addChannel(channel);
    boost::shared_ptr<framework_test::RecordingAutomata> automata(
        new framework_test::RecordingAutomata(&application, AutomataId('c', 7, 0)));
    application.addAutomata(automata);
    ASSERT_TRUE(application.run());

    LoopbackPeer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.sendTo(onLoopback(channel->localEndpoint(), "127.0.0.1"), "to the automata"));
    ASSERT_TRUE(waitUntil([&] { return automata->events.load() == 1; }));
    application.stop(false);
}

} // namespace

namespace {

TEST(UDPMessageTest, KeepsTheUdpFormOfItsEndpoint)
{
    BytesMessage message("x");
    const UdpEndpoint address(make_address("192.0.2.7"), 5566);
    message.setEndpoint(zarvo::Endpoint(address));
    EXPECT_EQ(address, message.getUdpEndpoint());
    EXPECT_EQ(address, message.getEndpoint().endpointUdp());
    // Made from a bare address, so the endpoint names no channel, unlike that of a received
    // datagram.
    EXPECT_FALSE(message.getEndpoint().channel());
    EXPECT_TRUE(message.endPointEquals(zarvo::Endpoint(address)));
    // The port is part of the comparison: the same address one port higher is another endpoint.
    EXPECT_FALSE(message.endPointEquals(zarvo::Endpoint(UdpEndpoint(make_address("192.0.2.7"), 5567))));
}

} // namespace
