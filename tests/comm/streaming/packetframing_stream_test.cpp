// Streams through two real packet framings under 0x230A, joined by in-memory
// transceivers or by UDP on 127.0.0.1: what reaches the stream manager,
// streams while a request is in flight on the same framing, the framing's
// close, and where the work a receive brings about runs.
#include "comm/framing/framingpacket.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadwindow.h"
#include "comm/streaming/framingstreamconfig.h"
#include "comm/streaming/framingstreammanager.h"
#include "comm/streaming/streamc.h"
#include "support/device_peer.h"
#include "support/fake_transceiver.h"
#include "support/framing_fakes.h"
#include "support/loopback_framing_pair.h"
#include "support/sockets_test_config.h"
#include "support/stream_responder.h"
#include "support/stream_test_support.h"
#include "support/threads_test_util.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

namespace zarvo {
namespace {

struct PacketFramingPair
{
    PacketFramingPair()
    {
        FakeTransceiver::Settings settings;
        settings.connectAtOnce = true;
        clientLink = FakeTransceiver::create("client-link", settings);
        deviceLink = FakeTransceiver::create("device-link", settings);
        FakeTransceiver::join(clientLink, deviceLink);
        DataPhaseEnds ends = dataPhaseEnds(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
        client = PacketFraming::create("client", true, ends.client, clientLink, nullptr, nullptr);
        device = PacketFraming::create("device", false, ends.device, deviceLink, nullptr, nullptr);
        EXPECT_TRUE(test::waitUntil([&] { return client->isUnique() && device->isUnique(); }));
    }

    ~PacketFramingPair()
    {
        client->framingClose();
        device->framingClose();
    }

    boost::shared_ptr<FakeTransceiver> clientLink;
    boost::shared_ptr<FakeTransceiver> deviceLink;
    boost::shared_ptr<PacketFraming> client;
    boost::shared_ptr<PacketFraming> device;
};

// A stream's bare acknowledgement, no data: all the framing needs to route a
// packet to its stream manager.
Framing::PayloadVector acknowledgement()
{
    zarvo_win_info ack = {};
    ack.type = ZARVO_WIN_ACK;
    ack.version = 1;
    ack.seq = 11;
    ack.ack = 30;
    ack.advertisedWindow = 1000;
    uint8_t body[ZARVO_WINDOW_MAX_LENGTH];
    uint16_t length = 0;
    zarvo_stream_encode_window(&ack, body, &length);
    return {std::make_shared<PayloadWindow>(body, length)};
}

template <typename Pair> class StreamOverPacketFraming : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration(""); }

    ScopedObjectCount objects_;
};

typedef ::testing::Types<PacketFramingPair, LoopbackFramingPair> FramingPairs;
TYPED_TEST_SUITE(StreamOverPacketFraming, FramingPairs);

TYPED_TEST(StreamOverPacketFraming, PureAcknowledgementWithNoDataReachesTheManager)
{
    ScopedRecordingStreamManagers managers;
    TypeParam pair;
    Framing::PayloadVector payloads = acknowledgement();
    ASSERT_EQ(Framing::OK, pair.client->send(OBuffer(), 0x1001, true, payloads));

    boost::shared_ptr<RecordingStreamManager> deviceManager;
    ASSERT_TRUE(test::waitUntil([&] {
        for (const auto& manager : managers.made())
            if (!manager->puts().empty())
                deviceManager = manager;
        return deviceManager != nullptr;
    }));
    std::shared_ptr<Packet> received = deviceManager->puts().front().second;
    EXPECT_EQ(0x1001, received->tag());
    ASSERT_TRUE(received->payloads().getPayloadTyped<PayloadWindow>(Payload::WINDOW));
    std::shared_ptr<PayloadCrypto> crypto = received->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    ASSERT_TRUE(crypto);
    PayloadCrypto::DataPtr data = crypto->getData();
    ASSERT_TRUE(data) << "0 decrypted bytes are data, not none";
    EXPECT_TRUE(data->empty());
    deviceManager->clearPuts();
}

TYPED_TEST(StreamOverPacketFraming, StreamsMoveBothWaysWhileARequestIsInFlightAndCloseWithTheFraming)
{
    const size_t bytes = scaledTransfer(16 << 20, 1 << 20);
    ScopedStreamResponder responder(StreamService::source(bytes, 21));
    {
        TypeParam pair;
        // Unanswered, it holds the request lock until the framing closes.
        std::future<Framing::result_t> request = std::async(std::launch::async, [&pair] {
            std::vector<uint8_t> buffer(64, 1);
            size_t replyLength = 0;
            return pair.client->sendRecv(buffer.data(), buffer.size(), 16, replyLength, 120000, 1000);
        });
        auto config = boost::make_shared<FramingStreamConfig>(defaultFramingStreamConfig());
        boost::shared_ptr<StreamingInterface> stream =
            pair.client->getStreamManager()->open(pair.client, config, 8000);
        ASSERT_TRUE(stream);
        const std::vector<uint8_t> out = streamPattern(bytes, 22);
        std::promise<size_t> written;
        stream->asyncWriteAll(out.data(), out.size(),
                              [&written](const boost::system::error_code&, size_t n) { written.set_value(n); });
        EXPECT_TRUE(receiveBytes(*stream, bytes, std::chrono::seconds(240)) == streamPattern(bytes, 21));
        std::future<size_t> writeResult = written.get_future();
        ASSERT_EQ(std::future_status::ready, writeResult.wait_for(std::chrono::seconds(240)));
        EXPECT_EQ(bytes, writeResult.get());
        EXPECT_EQ(std::future_status::timeout, request.wait_for(std::chrono::milliseconds(0)))
            << "the request was in flight throughout";

        std::vector<boost::shared_ptr<StreamingInterface>> others;
        for (int i = 0; i < 3; ++i)
            others.push_back(pair.client->getStreamManager()->open(pair.client, config, 8000));
        pair.client->framingClose();
        for (auto& other : others) {
            ASSERT_TRUE(other);
            EXPECT_TRUE(test::waitUntil([&] { return other->isClosed(); }));
            other->release();
        }
        EXPECT_TRUE(test::waitUntil([&] { return stream->isClosed(); }));
        stream->release();
        EXPECT_EQ(std::future_status::ready, request.wait_for(std::chrono::seconds(30)));
    }
    EXPECT_TRUE(this->objects_.waitForNone("zarvo::StreamC"));
}

// What a run of received packets brings about, here a reader given the
// echo's data, runs on the receiving thread before the run's sends (its ACK)
// leave, so that what it sends goes out with them. A reader that throws costs
// neither the connection its receiving nor the next reader that turn.
TEST(StreamWorkAfterAReceive, RunsBeforeTheRunsSendsLeaveAndAFailureStopsNothing)
{
    zarvo_test::readTestConfiguration("");
    ScopedObjectCount objects;
    ScopedStreamResponder responder(StreamService::echoing());
    {
        PacketFramingPair pair;
        auto config = boost::make_shared<FramingStreamConfig>(defaultFramingStreamConfig());
        boost::shared_ptr<StreamingInterface> stream = pair.client->getStreamManager()->open(pair.client, config, 8000);
        ASSERT_TRUE(stream);
        const std::vector<uint8_t> out(16, 7);
        std::vector<uint8_t> in(out.size());
        for (const bool readerThrows : {false, true, false}) {
            // The handler goes on after it answers: it takes nothing of this turn by reference.
            auto heldAtRead = std::make_shared<std::promise<bool>>();
            std::future<bool> held = heldAtRead->get_future();
            auto reader = [heldAtRead, readerThrows, wanted = in.size(),
                           link = pair.clientLink](const boost::system::error_code& error, size_t n) {
                heldAtRead->set_value(!error && n == wanted && link->holdsSendsHere());
                if (readerThrows)
                    throw std::runtime_error("a reader's failure");
            };
            stream->asyncReadSome(in.data(), in.size(), reader);
            stream->asyncWriteAll(out.data(), out.size(), [](const boost::system::error_code&, size_t) {});
            ASSERT_EQ(std::future_status::ready, held.wait_for(std::chrono::seconds(30))) << readerThrows;
            EXPECT_TRUE(held.get()) << readerThrows;
        }
        pair.client->framingClose();
        EXPECT_TRUE(test::waitUntil([&] { return stream->isClosed(); }));
        stream->release();
    }
    EXPECT_TRUE(objects.waitForNone("zarvo::StreamC"));
}

// A receive run that takes a burst of several streams' packets has the next
// ones to take: its streams' work goes to other threads. One stream's burst,
// or a run too short to be a burst, is handled on the receiving thread.
TEST(StreamWorkOfAReceiveRun, IsHandedOverOnlyAfterABurstOfSeveralStreams)
{
    zarvo_test::readTestConfiguration("");
    ScopedRecordingStreamManagers managers;
    PacketFramingPair pair;
    const uint16_t a = 0x1001;
    const uint16_t b = 0x1002;
    struct Case
    {
        const char* what;
        std::vector<uint16_t> tags;
        bool handsOver;
    };
    // Each row's answer differs from the one before, so that each wait sees the run's own.
    const Case cases[] = {
        {"two streams' burst", {a, b, a, b, a, b}, true},
        {"one stream's burst", {a, a, a, a, a, a}, false},
        {"two streams' burst again", {b, b, b, b, b, a}, true},
        {"two streams' run of three", {a, b, a}, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        pair.deviceLink->holdArrivals();
        for (const uint16_t tag : row.tags) {
            Framing::PayloadVector payloads = acknowledgement();
            ASSERT_EQ(Framing::OK, pair.client->send(OBuffer(), tag, true, payloads));
        }
        pair.deviceLink->releaseArrivals();
        EXPECT_TRUE(test::waitUntil([&] { return pair.device->handsStreamWorkOver() == row.handsOver; }));
    }
}

} // namespace
} // namespace zarvo
