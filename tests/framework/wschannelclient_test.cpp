/*
 * Checks how a WSChannelClient receives from and sends to websocket connections, with an in-memory
 * FakeConnection in place of the network. On the way in, a test pushes packets, the fake completes
 * the armed receive on a two-thread io service, and the channel passes the bytes to a
 * RecordingFactory and posts the resulting messages to an AutomataList. On the way out, the fake
 * records the bytes that sendMessage hands it. Completions run on other threads, so the receive
 * tests wait for a factory count or a log line before they check results.
 */
#include "base/log.h"
#include "comm/packet/packet.h"
#include "comm/websocket/client/websocket_connection.h"
#include "framework/automatalist.h"
#include "comm/handshake/facade.h"
#include "framework/facademessage.h"
#include "framework/wschannelclient.h"
#include "support/channels_test_util.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/threads_test_util.h"
#include "support/zarvo_error_code.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

using channels_test::RecordingFactory;
using zarvo::WSChannelClient;
using zarvo::test::waitUntil;

namespace {

using zarvo::test::zarvoError;

// A websocket connection without a network: the test pushes the packets it
// "receives"; completions are posted on an io service as a real one does.
class FakeConnection : public zarvo::WebsocketConnection
{
public:
    explicit FakeConnection(boost::asio::io_context& io) : io_(io) {}

    // Queues the packet, or hands it over at once when a receive is armed. After close() it is
    // dropped silently.
    void push(std::vector<unsigned char> packet)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        packets_.push_back(std::move(packet));
        deliverLocked();
    }

    // Discards packets not yet delivered and completes an armed receive with an error. A repeated
    // call finds nothing armed and has no further effect, so TearDown may close a connection that
    // a test has already closed.
    void close() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        packets_.clear();
        deliverLocked();
    }

    // Copies the bytes before returning, so the caller's buffer is not needed afterwards and
    // sent() shows them without a wait. The completion reports success even on a closed
    // connection.
    void asyncSendPacket(const unsigned char* data, std::size_t length, SendHandler handler) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.emplace_back(data, data + length);
        }
        boost::asio::post(io_, [handler] { handler(boost::system::error_code()); });
    }

    // Holds one receive at a time: arming again before completion replaces the earlier handler,
    // which then never runs. Packets pushed beforehand complete it at once. The buffer must stay
    // valid until the handler is called, because a later push() writes into it.
    void asyncRecvPacket(unsigned char* buffer, std::size_t capacity, RecvHandler handler) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++receivesArmed_;
        pending_ = Pending{buffer, capacity, std::move(handler)};
        deliverLocked();
    }

    int receivesArmed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return receivesArmed_;
    }
    std::vector<std::vector<unsigned char>> sent()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    struct Pending
    {
        unsigned char* buffer = nullptr;
        std::size_t capacity = 0;
        RecvHandler handler;
    };

    // Matches the armed receive with a close or with the oldest packet, and does nothing if either
    // side is missing. The caller must hold mutex_. Handlers are posted rather than called here,
    // since one that arms the next receive locks mutex_ again and would deadlock.
    void deliverLocked()
    {
        if (!pending_.handler || (!closed_ && packets_.empty()))
            return;
        // Emptying the slot first makes each receive complete once; the handler can then arm a new
        // one.
        Pending pending = std::move(pending_);
        pending_ = Pending();
        // Must come before the queue is read: close() has cleared packets_, and front() on an
        // empty deque is undefined.
        if (closed_) {
            boost::asio::post(io_, [pending] { pending.handler(zarvoError(2), 0); });
            return;
        }
        std::vector<unsigned char> packet = std::move(packets_.front());
        packets_.pop_front();
        // An oversize packet is already off the queue, so it is lost, and the buffer stays
        // untouched. A packet of exactly the capacity passes.
        if (packet.size() > pending.capacity) {
            boost::asio::post(io_, [pending] { pending.handler(zarvoError(5), 0); });
            return;
        }
        // The data() of an empty vector may be null, which memcpy must not be given even for zero
        // bytes.
        if (!packet.empty())
            std::memcpy(pending.buffer, packet.data(), packet.size());
        boost::asio::post(io_, [pending, size = packet.size()] { pending.handler(boost::system::error_code(), size); });
    }

    boost::asio::io_context& io_;
    std::mutex mutex_;
    std::deque<std::vector<unsigned char>> packets_;
    Pending pending_;
    bool closed_ = false;
    int receivesArmed_ = 0;
    std::vector<std::vector<unsigned char>> sent_;
};

// A handshake message around a facade that holds an encoded packet, or
// none when the packet is empty.
boost::shared_ptr<Message> facadeMessage(const std::shared_ptr<zarvo::Packet>& packet)
{
    boost::shared_ptr<zarvo::Facade> facade(new zarvo::Facade);
    if (packet && packet->encode())
        facade->setPacket(packet);
    return boost::shared_ptr<Message>(new FacadeMessage(facade, AutomataId('c', 1, 0)));
}

// Serialisable, but not a handshake message.
class OtherSerializableMessage : public Message, public SerializableMessage
{
public:
    // Offers a valid one-byte buffer, so a refusal can only come from the message's type and not
    // from missing data.
    OtherSerializableMessage() : Message(AutomataId('c', 1, 0), AutomataId()) {}
    uint32_t messageBufferSize() const override { return 1; }
    boost::shared_ptr<unsigned char[]> toBuffer() const override
    {
        return boost::shared_ptr<unsigned char[]>(new unsigned char[1]{0});
    }
};

std::vector<unsigned char> packetOf(const std::string& text) { return std::vector<unsigned char>(text.begin(), text.end()); }

std::string textOf(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class WSChannelClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Several tests recognise an outcome by its log text, so logging is set up before each of
        // them.
        framework_test::configure();
        zarvo::Log::enableEnum(zarvo::Log::DEFAULT, zarvo::LogMask::error | zarvo::LogMask::trace, __FILE__, __LINE__);
    }
    void TearDown() override
    {
        // Closing first lets the completion of a receive still armed be posted before the service
        // stops.
        connection->close();
        service->stop();
    }

    std::vector<std::string> receivedTexts()
    {
        std::vector<std::string> texts;
        for (const channels_test::Received& received : factory->received())
            texts.push_back(textOf(received.bytes));
        return texts;
    }
    zarvo::Endpoint endpointOf(const boost::shared_ptr<zarvo::WebsocketConnection>& target)
    {
        return zarvo::Endpoint(target, boost::weak_ptr<NetworkChannel>(channel));
    }

    zarvo::LogSetting logSetting{true};
    zarvo::LogCapture capture;
    // Members are initialised in this order: the connection needs the running service, and the
    // channel needs the list and the factory. Destruction runs backwards, so the service outlives
    // the connection that refers to its io context.
    std::shared_ptr<zarvo::ZarvoIoService> service = zarvo::ZarvoIoService::createStarted("wschannel test", 2);
    std::shared_ptr<AutomataList> list = AutomataList::create("wschannel test");
    boost::shared_ptr<RecordingFactory> factory{new RecordingFactory(AutomataId('c', 7, 0))};
    boost::shared_ptr<WSChannelClient> channel = WSChannelClient::create(list, factory);
    boost::shared_ptr<FakeConnection> connection{new FakeConnection(service->getIoService())};
};

TEST_F(WSChannelClientTest, DeliversThePacketsOfAConnectionInOrder)
{
    // Two packets wait before the receive is armed and the rest arrive after it, so both paths
    // through deliverLocked() are covered.
    connection->push(packetOf("one"));
    connection->push(packetOf("two"));
    channel->recvMessage(connection);
    for (const char* text : {"three", "No message", "five"})
        connection->push(packetOf(text));
    // Exactly the buffer's size still fits; it makes no message, so all
    // earlier packets are posted once the factory has seen it.
    connection->push(std::vector<unsigned char>(WSChannelClient::receiveBufferSize, channels_test::noMessageMarker));

    ASSERT_TRUE(waitUntil([&] { return factory->count() == 6; }));
    const std::vector<std::string> texts = receivedTexts();
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three", "No message", "five"}),
              std::vector<std::string>(texts.begin(), texts.begin() + 5));
    EXPECT_EQ(WSChannelClient::receiveBufferSize, texts[5].size());

    const zarvo::Endpoint sender = factory->received().front().sender;
    EXPECT_EQ(connection, sender.websocketConnection());
    EXPECT_EQ(channel, sender.channel());
    // The packets that made no message were dropped, the others were posted.
    boost::shared_ptr<Message> message;
    // Six packets reach the factory; "No message" and the full-size one make none, which leaves 6
    // - 2 = 4.
    int posted = 0;
    while (!list->empty() && list->pop(message))
        ++posted;
    EXPECT_EQ(4, posted);
}

TEST_F(WSChannelClientTest, AnOversizePacketEndsTheChain)
{
    channel->recvMessage(connection);
    connection->push(packetOf("first"));
    connection->push(std::vector<unsigned char>(70000, 'x'));
    connection->push(packetOf("never read"));

    ASSERT_TRUE(waitUntil([&] { return capture.contains("WSChannelClient stop receiving more messages"); }));
    EXPECT_EQ((std::vector<std::string>{"first"}), receivedTexts());
    // recvMessage arms the first receive and "first" leads to the second. The 70000-byte packet
    // fails that one, and no third follows, so the last packet stays queued.
    EXPECT_EQ(2, connection->receivesArmed());
}

TEST_F(WSChannelClientTest, ClosingTheConnectionEndsTheChain)
{
    channel->recvMessage(connection);
    connection->close();
    ASSERT_TRUE(waitUntil([&] { return capture.contains("WSChannelClient stop receiving more messages"); }));
    // The single receive ends with the error from close(), so it is neither rearmed nor passed to
    // the factory.
    EXPECT_EQ(1, connection->receivesArmed());
    EXPECT_EQ(0u, factory->count());
}

TEST_F(WSChannelClientTest, SendsOnlyToALiveWebsocketConnection)
{
    const std::string bytes = "raw";
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_TRUE(channel->sendMessage(endpointOf(connection), raw, bytes.size()));
    auto handshake = std::make_shared<zarvo::Packet>(zarvo::Header::CP_REQ_SP, zarvo::NSI{1, 0, 0});
    // facadeMessage() encodes the handshake packet itself, whereas the DATA packet below is
    // encoded explicitly before it is sent.
    EXPECT_TRUE(channel->sendMessage(endpointOf(connection), facadeMessage(handshake)));
    auto packet = std::make_shared<zarvo::Packet>(zarvo::Header::DATA, zarvo::NSI{1, 2, 3});
    ASSERT_TRUE(packet->encode());
    EXPECT_TRUE(channel->sendMessage(endpointOf(connection), packet));
    // Read without waiting, so sendMessage must hand over the bytes before it returns.
    const std::vector<std::vector<unsigned char>> sent = connection->sent();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ("raw", textOf(sent[0]));
    EXPECT_EQ(handshake->getOBuffer()->toVector(), sent[1]);
    EXPECT_EQ(packet->getOBuffer()->toVector(), sent[2]);
    EXPECT_TRUE(capture.contains("Sending message to ep "));

    const zarvo::Endpoint udp(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 5566));
    EXPECT_FALSE(channel->sendMessage(udp, raw, bytes.size()));
    EXPECT_FALSE(channel->sendMessage(zarvo::Endpoint(), raw, bytes.size()));
    boost::shared_ptr<FakeConnection> gone(new FakeConnection(service->getIoService()));
    const zarvo::Endpoint stale = endpointOf(gone);
    // Drops the only owner. The send can fail only if the endpoint does not keep its connection
    // alive.
    gone.reset();
    EXPECT_FALSE(channel->sendMessage(stale, raw, bytes.size()));
    EXPECT_FALSE(channel->sendMessage(endpointOf(connection), std::shared_ptr<zarvo::Packet>()));
    EXPECT_EQ(3u, connection->sent().size());
}

// Each refusal is told apart by its own log text: a null message, a wrong type, and a facade
// without a packet. None may reach the connection.
TEST_F(WSChannelClientTest, RefusesMessagesThatAreNotHandshakeMessages)
{
    const zarvo::Endpoint destination = endpointOf(connection);
    EXPECT_FALSE(channel->sendMessage(destination, boost::shared_ptr<Message>()));
    EXPECT_TRUE(capture.contains("WSChannelClient: Got null message"));

    EXPECT_FALSE(channel->sendMessage(destination, boost::shared_ptr<Message>(new OtherSerializableMessage)));
    EXPECT_TRUE(capture.contains("WSChannelClient: Received message of wrong type (not FacadeMessage): "));

    EXPECT_FALSE(channel->sendMessage(destination, facadeMessage(nullptr)));
    // The size printed for the facade without a packet is 4294967295, the largest uint32_t (2^32 -
    // 1).
    EXPECT_TRUE(capture.contains("WSChannelClient: Error creating buffer for UDP message - or out of memory ("
                                 "4294967295 bytes) sending UDPMessage"));
    EXPECT_TRUE(connection->sent().empty());
}

TEST_F(WSChannelClientTest, HasNoTransportOfItsOwn)
{
    // An arbitrary value that shows initialise() leaves the reason untouched on success.
    int reason = 42;
    EXPECT_TRUE(channel->initialise(reason));
    EXPECT_EQ(42, reason);
    EXPECT_TRUE(channel->run());
    channel->close();
    channel->stop();
    EXPECT_EQ("WSChannelClient", channel->getName());
    // False even for a live connection to which sendMessage() does deliver, so canSendMessage()
    // does not predict whether a send works here.
    EXPECT_FALSE(channel->canSendMessage(endpointOf(connection)));
    EXPECT_FALSE(channel->canSendMessage(
        zarvo::Endpoint(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 5566))));
}

} // namespace
