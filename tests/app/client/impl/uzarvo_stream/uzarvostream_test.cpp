// The blocking stream handle over a cache pre-filled with a connection
// around the in-memory framing pair, against the stream responder.
#include "app/client/impl/uzarvo_stream/uzarvostream.h"

#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "comm/streaming/streamsingleton.h"
#include "framework/manualtimerclock.h"
#include "support/in_memory_framing.h"
#include "support/scripted_framing.h"
#include "support/sockets_test_config.h"
#include "support/stream_responder.h"
#include "support/stream_test_support.h"
#include "support/test_session.h"
#include "support/threads_test_util.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// The first framing of the pair is the client's end and the second the device's. The session's
// tunnel manager already holds a connection for dev1 around the client's end, so opening a handle
// needs no real connect, and the responder plays the stream service on the other side.
class StreamHandleTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration(""); }

    void SetUp() override
    {
        session_->setTunnelManager(cache_);
        cache_->addConnection("dev1", std::make_shared<FramingConnectionAdapter>(pair_.first, true));
    }

    void TearDown() override
    {
        // Takes the connection out of the cache before the framings are closed and dropped, so
        // that nothing here keeps a stream alive when the leak checks run.
        cache_->removeConnection("dev1");
        // The device side learns nothing once the client's framing is closed.
        pair_.second->framingClose();
        pair_ = InMemoryFraming::Pair();
        // Waits for the stream objects to go, whereas the registry size below is looked at once,
        // so the wait has to come first.
        EXPECT_TRUE(objects_.waitForNone("zarvo::StreamC"));
        EXPECT_EQ(0u, StreamSingleton::accessInstance()->size());
    }

    std::unique_ptr<UZarvoStream> openHandle(const StreamService& service)
    {
        // Destroys the old responder before the new one is built. The next line alone would
        // construct the new one first, and for a moment both would exist.
        responder_.reset();
        responder_.reset(new ScopedStreamResponder(service));
        std::unique_ptr<UZarvoStream> handle(new UZarvoStream(session_, "dev1"));
        // A failed open is recorded but doesn't stop the test; the handle is returned either way.
        EXPECT_EQ(UZarvoStream::STREAM_OK, handle->open());
        return handle;
    }

    ScopedObjectCount objects_;
    std::unique_ptr<ScopedStreamResponder> responder_;
    InMemoryFraming::Pair pair_ = InMemoryFraming::createPair();
    std::shared_ptr<UZarvoTunnelManager> cache_ = std::make_shared<UZarvoTunnelManager>();
    std::shared_ptr<TestSession> session_ = TestSession::create();
};

TEST_F(StreamHandleTest, ReadsComeInChunksOfAtMost1400ThenClosed)
{
    std::unique_ptr<UZarvoStream> handle = openHandle(StreamService::sourceThenClose(3000));
    std::vector<size_t> sizes;
    std::vector<uint8_t> received;
    // Four reads are needed: 1400 + 1400 + 200 = 3000 bytes and then the closed result. The bound
    // of ten keeps a stream that never ends from looping for good.
    for (int i = 0; i < 10; ++i) {
        uint8_t* data = nullptr;
        size_t length = 0;
        UZarvoStream::UZarvoStreamError result = handle->read(&data, &length);
        if (result != UZarvoStream::STREAM_OK) {
            EXPECT_EQ(UZarvoStream::STREAM_CLOSED, result);
            break;
        }
        sizes.push_back(length);
        // Copied out first, because the block that read handed over belongs to the caller and is
        // freed right after.
        received.insert(received.end(), data, data + length);
        std::free(data);
    }
    EXPECT_EQ((std::vector<size_t>{1400, 1400, 200}), sizes);
    EXPECT_TRUE(received == streamPattern(3000, 1));
    EXPECT_EQ(UZarvoStream::STREAM_OK, handle->close());
}

TEST_F(StreamHandleTest, ReceiveTimeoutsOfZeroAndAFewMilliseconds)
{
    std::unique_ptr<UZarvoStream> handle = openHandle(StreamService::sink());
    // A timeout isn't an error: the read returns OK with a length of 0, so callers must look at
    // the length. The initial 99 shows that the length is really written.
    for (int timeout : {0, 200}) {
        SCOPED_TRACE(timeout);
        handle->setReceiveTimeout(timeout);
        uint8_t buffer[10];
        size_t length = 99;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(UZarvoStream::STREAM_OK, handle->readIntoBuf(buffer, sizeof buffer, &length));
        EXPECT_EQ(0u, length);
        // Checks only that the read didn't return early; a slow machine can't make it fail.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout));
    }
    // Starts as a value other than the expected one, so the call has to set it.
    Framing::connect_t type = Framing::NO_TRANSCEIVER;
    EXPECT_EQ(UZarvoStream::STREAM_OK, handle->connectionType(type));
    EXPECT_EQ(Framing::UDP_P2P, type);
    EXPECT_EQ(UZarvoStream::STREAM_OK, handle->close());
}

TEST_F(StreamHandleTest, ReadWithoutTimeoutWaitsUntilTheStreamCloses)
{
    std::unique_ptr<UZarvoStream> handle = openHandle(StreamService::sink());
    // A negative timeout means waiting without limit, so only data or the end of the stream can
    // finish the read.
    handle->setReceiveTimeout(-1);
    const auto start = std::chrono::steady_clock::now();
    // The read blocks, so it runs on its own thread, leaving this one free to close the handle.
    // The lambda uses the handle by reference, and the handle is declared first so that it
    // outlives the future.
    std::future<UZarvoStream::UZarvoStreamError> reading = std::async(std::launch::async, [&handle] {
        uint8_t buffer[10];
        size_t length = 0;
        return handle->readIntoBuf(buffer, sizeof buffer, &length);
    });
    // Still waiting after 300 ms, which shows that the read has no short default limit.
    EXPECT_EQ(std::future_status::timeout, reading.wait_for(std::chrono::milliseconds(300)));
    // The sink closes its side once ours is closed.
    EXPECT_EQ(UZarvoStream::STREAM_OK, handle->close());
    // Closing from this thread must release the read on the other one. The 30 seconds only bound a
    // failing run.
    ASSERT_EQ(std::future_status::ready, reading.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(UZarvoStream::STREAM_CLOSED, reading.get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(StreamHandleTest, WritesArriveAndAWriteAfterTheConnectionClosedFails)
{
    std::unique_ptr<UZarvoStream> handle = openHandle(StreamService::sink());
    const std::vector<uint8_t> out = streamPattern(100000, 3);
    // One call takes all 100000 bytes; the caller doesn't have to split them or repeat the write.
    EXPECT_EQ(UZarvoStream::STREAM_OK, handle->write(out.data(), out.size()));
    EXPECT_EQ(UZarvoStream::STREAM_OK, handle->close());
    // The sink's data is compared only once its read has finished, which follows the close above.
    // This must happen before the second handle is opened, because that replaces the responder.
    ASSERT_TRUE(responder_->responders().front()->waitForFinishedReads(1, 30000));
    EXPECT_TRUE(responder_->responders().front()->finishedReads().front() == out);

    std::unique_ptr<UZarvoStream> second = openHandle(StreamService::sink());
    // Closes the connection underneath the open handle. The handle notices after a while, hence
    // the wait before the write. Closing the handle afterwards still succeeds.
    pair_.first->framingClose();
    ASSERT_TRUE(test::waitUntil([&] { return !second->isOpen(); }));
    EXPECT_EQ(UZarvoStream::STREAM_CLOSED, second->write(out.data(), out.size()));
    EXPECT_EQ(UZarvoStream::STREAM_OK, second->close());
}

// A framing that its keep-alive closed stops its receive queue at once but
// reads open until its receive path has unwound. A handle opened meanwhile
// neither waits out the open limit on it nor fails: it connects anew.
TEST_F(StreamHandleTest, AReopenAfterTheKeepAliveClosedTheConnectionConnectsAnew)
{
    InMemoryFraming::Pair fresh = InMemoryFraming::createPair();
    int connects = 0;
    // The manager asks this factory for a connect function when the cached connection is of no
    // use. The function hands out the fresh pair and counts its calls. Both lambdas refer to
    // locals of this test, so the session must not keep this manager beyond it.
    auto cache = std::make_shared<UZarvoTunnelManager>([&](const std::shared_ptr<SessionInterface>&) {
        return [&](std::shared_ptr<::AbstractConnection>& connection, const std::string&, int&) {
            ++connects;
            connection = std::make_shared<FramingConnectionAdapter>(fresh.first, true);
            return true;
        };
    });
    std::shared_ptr<::AbstractConnection> closedByKeepAlive =
        std::make_shared<FramingConnectionAdapter>(pair_.first, true);
    cache->addConnection("dev1", closedByKeepAlive);
    session_->setTunnelManager(cache);
    // Stops the receive queue without closing the framing, which produces the in-between state:
    // unusable for streams, yet still reported as open.
    pair_.first->rcvdQueue()->stop();
    ASSERT_TRUE(closedByKeepAlive->isOpen());

    boost::shared_ptr<StreamingInterface> stream;
    // The stale connection is tried directly first: the result is 1, no stream is returned, and
    // starting a stream on it is refused too.
    EXPECT_EQ(1, UZarvoStream::getStreamFromControlConnection(closedByKeepAlive, stream));
    EXPECT_FALSE(stream);
    EXPECT_FALSE(UZarvoStream::startStreamOnSettledConnection(closedByKeepAlive));
    // Goes through the session to the new cache, finds the stale connection under dev1 and has to
    // replace it, which takes exactly one connect.
    std::unique_ptr<UZarvoStream> handle = openHandle(StreamService::echoing());
    EXPECT_EQ(1, connects);
    ASSERT_TRUE(handle->isOpen());
    handle->setReceiveTimeout(10000);
    const std::vector<uint8_t> out = streamPattern(4096, 7);
    EXPECT_EQ(UZarvoStream::STREAM_OK, handle->write(out.data(), out.size()));
    std::vector<uint8_t> back(out.size());
    size_t received = 0;
    // A read may return part of the data, or nothing on a timeout, so the pieces are gathered
    // until all 4096 bytes are back. The count of 100 limits the attempts.
    for (int reads = 0; received < back.size() && reads < 100; ++reads) {
        size_t length = 0;
        ASSERT_EQ(UZarvoStream::STREAM_OK,
                  handle->readIntoBuf(back.data() + received, back.size() - received, &length));
        received += length;
    }
    EXPECT_TRUE(back == out);
    EXPECT_EQ(UZarvoStream::STREAM_OK, handle->close());
    // The handle goes first, then the cached connection, and the session gets its usual manager
    // back. The tear-down checks then find no stream left over from this test.
    handle.reset();
    cache->removeConnection("dev1");
    session_->setTunnelManager(cache_);
    fresh.second->framingClose();
}

// The fixture's manager has no connect function and holds only dev1, so any other host has nowhere
// to get a connection from.
TEST_F(StreamHandleTest, HostWithoutConnectionGivesNoConnection)
{
    UZarvoStream handle(session_, "unknown-host");
    EXPECT_EQ(UZarvoStream::STREAM_NO_CONNECTION, handle.open());
}

TEST_F(StreamHandleTest, PeerThatIsNotAMicroDeviceGivesNoConnection)
{
    int connects = 0;
    boost::shared_ptr<Framing> framing = pair_.first;
    session_->setTunnelManager(std::make_shared<UZarvoTunnelManager>([&](const std::shared_ptr<SessionInterface>&) {
        return [&](std::shared_ptr<::AbstractConnection>& connection, const std::string&, int&) {
            ++connects;
            // The flag is false here, where the other tests pass true, and marks the peer as
            // something other than a micro device.
            connection = std::make_shared<FramingConnectionAdapter>(framing, false);
            return true;
        };
    }));
    UZarvoStream handle(session_, "dev2");
    EXPECT_EQ(UZarvoStream::STREAM_NO_CONNECTION, handle.open());
    // One connect only: the refusal isn't retried, and the next check shows that the refused
    // connection isn't kept in the cache either.
    EXPECT_EQ(1, connects);
    EXPECT_FALSE(session_->uzarvoTunnelManager()->getConnection("dev2"));
    session_->setTunnelManager(cache_);
}

// The open waits for a framing that is still connecting until it announces
// that it has settled, or until the settle limit has passed on its clock (a
// manual one here, so only the announcement can end the wait early). The
// framing has failed by then, so no stream is opened on it.
TEST(StreamOpenSettleTest, WaitsForTheFramingsSettlingUpToTheSettleLimit)
{
    zarvo_test::readTestConfiguration("");
    const std::chrono::milliseconds settleLimit(UZarvoStream::FRAMING_SETTLE_MS);
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "the framing announces it has settled" : "the framing never settles");
        const auto clock = std::make_shared<ManualTimerClock>();
        const auto framing = boost::make_shared<ScriptedFraming>();
        framing->useManualClock(clock);
        framing->setSettled(false);
        const std::shared_ptr<::AbstractConnection> connection =
            std::make_shared<FramingConnectionAdapter>(framing, true);
        // Read while the opener may still be running, hence atomic. The plain result is read only
        // after the join, and its 0 differs from the expected 1.
        std::atomic<bool> returned{false};
        int result = 0;
        std::thread opener([&] {
            boost::shared_ptr<StreamingInterface> stream;
            result = UZarvoStream::getStreamFromControlConnection(connection, stream);
            returned = true;
        });
        // The opener must have registered its wait before the clock moves, or the advance below
        // wouldn't count towards it.
        ASSERT_TRUE(test::waitUntil([&clock] { return !clock->pendingDelays().empty(); }));
        EXPECT_EQ(std::vector<std::chrono::nanoseconds>{settleLimit}, clock->pendingDelays());
        clock->advance(settleLimit - std::chrono::milliseconds(1));
        EXPECT_FALSE(returned.load()) << "gave up early";
        // Marked closed while the opener still waits. If the settling came first, the opener could
        // wake to a framing that looks settled and usable.
        framing->markClosed();
        // The clock stands one millisecond before the limit. In the first round it stays there, so
        // only the announcement can wake the opener; in the second the last millisecond does.
        if (announced)
            framing->setSettled(true);
        else
            clock->advance(std::chrono::milliseconds(1));
        opener.join();
        EXPECT_EQ(1, result);
        // Nothing was sent, so no attempt was made to open a stream on the failed framing.
        EXPECT_TRUE(framing->sent().empty());
    }
}

} // namespace
} // namespace zarvo
