// StreamC in real time on the process-wide io service, against the device
// role of the same engine over the in-memory framing pair.
#include "comm/streaming/framingstreamconfig.h"
#include "comm/streaming/framingstreammanager.h"
#include "comm/streaming/framingstreammanagerc.h"
#include "comm/streaming/streamc.h"
#include "comm/streaming/streamsingleton.h"
#include "support/in_memory_framing.h"
#include "support/sockets_test_config.h"
#include "support/stream_responder.h"
#include "support/stream_test_support.h"
#include "support/threads_test_util.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// Carries a handler's two arguments through one promise, so a test can wait for a completion and
// then check error and byte count together.
typedef std::pair<boost::system::error_code, size_t> Completion;

// Gives each test a responder at one end of an in-memory pair and opens client streams at the
// other. A test calls openStream or startUnansweredStream first, since these create the responder
// and the pair that startStream relies on. It ends by releasing its streams, dropping its own
// references and calling expectEverythingGone, which fails if an object or a registry entry is
// left over.
class StreamOverMemoryPair : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration(""); }

    // Returns null when the manager's open yields nothing or a stream that is no StreamC, so
    // callers assert the result before using it.
    boost::shared_ptr<StreamC> openStream(const StreamService& service, const InMemoryChannel& channel = {})
    {
        // Resetting in two steps destroys the old responder before the new one is constructed. A
        // single reset(new ...) would have both alive at once.
        responder_.reset();
        responder_.reset(new ScopedStreamResponder(service));
        pair_ = InMemoryFraming::createPair(channel);
        auto config = boost::make_shared<FramingStreamConfig>(defaultFramingStreamConfig());
        return boost::dynamic_pointer_cast<StreamC>(pair_.first->getStreamManager()->open(pair_.first, config, 8000));
    }

    // The responder's streams release themselves once closed; a client's
    // stream lives until it is released and its last reference goes.
    void expectEverythingGone()
    {
        // The caller's own references must be gone by now, as must handlers that captured one: a
        // single shared pointer still held keeps the count above none until the wait gives up.
        EXPECT_TRUE(objects_.waitForNone("zarvo::StreamC"));
        EXPECT_TRUE(test::waitUntil([] { return StreamSingleton::accessInstance()->size() == 0; }));
    }

    // Reads until the stream ends, bounded.
    static std::vector<uint8_t> readToEnd(StreamingInterface& stream)
    {
        // Any result but OK ends the loop, the deadline included, so a stalled stream yields a
        // short vector that the caller's comparison rejects. The deadline is set once and bounds
        // the whole transfer, not each read.
        std::vector<uint8_t> received;
        std::vector<uint8_t> buffer(5000);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        size_t read = 0;
        while (stream.recvWaiting(buffer.data(), buffer.size(), read, deadline) == Framing::OK)
            received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(read));
        return received;
    }

    // The handler keeps only a reference, so the promise must live until the handler has run or
    // can no longer run. A second call would throw from set_value, so a completion delivered twice
    // does not pass unnoticed.
    static StreamingInterface::IoHandler into(std::promise<Completion>& promise)
    {
        return [&promise](const boost::system::error_code& error, size_t bytes) {
            promise.set_value(Completion(error, bytes));
        };
    }

    // Chosen over the other form by the promise's type, for openings, which report an error code
    // and no byte count. The same lifetime rule holds for the promise.
    static StreamingInterface::OpenHandler into(std::promise<boost::system::error_code>& promise)
    {
        return [&promise](const boost::system::error_code& error) { promise.set_value(error); };
    }

    // A stream of pair_'s client side with its handshake started.
    boost::shared_ptr<StreamingInterface> startStream()
    {
        // Returns without waiting for the peer, so the caller gets a stream that may not be open
        // yet and awaits the outcome with asyncOpen.
        auto config = boost::make_shared<FramingStreamConfig>(defaultFramingStreamConfig());
        return pair_.first->getStreamManager()->openAsync(pair_.first, config, 0);
    }

    // The same on a new pair over which nothing arrives.
    boost::shared_ptr<StreamingInterface> startUnansweredStream()
    {
        // A loss of 1 drops every packet, as 0.01 drops one in a hundred. The client still counts
        // what it sends, which is how tests see its SYNs go out although the responder never hears
        // them.
        InMemoryChannel nothingArrives;
        nothingArrives.loss = 1;
        responder_.reset();
        responder_.reset(new ScopedStreamResponder(StreamService::sink()));
        pair_ = InMemoryFraming::createPair(nothingArrives);
        return startStream();
    }

    // Declared first and so destroyed last, after the pair and the responder, which go in that
    // order.
    ScopedObjectCount objects_;
    std::unique_ptr<ScopedStreamResponder> responder_;
    InMemoryFraming::Pair pair_;
};

// Sends one pattern while receiving another, first over a clean channel and then over an impaired
// one. The patterns have different seeds, 99 outwards and 5 inwards, so bytes that came back to
// their own sender would not compare equal.
TEST_F(StreamOverMemoryPair, BothDirectionsAtOnceArriveByteExactAndBothEndsClose)
{
    struct Row
    {
        const char* what;
        double impairment;
    };
    const size_t bytes = scaledTransfer(4 << 20, 256 << 10);
    for (const Row& row : {Row{"clean", 0}, Row{"1% loss, duplication and reordering", 0.01}}) {
        SCOPED_TRACE(row.what);
        InMemoryChannel channel;
        // One rate serves all three impairments: 0 leaves the channel clean, 0.01 applies each of
        // them to about one packet in a hundred.
        channel.loss = channel.duplicate = channel.reorder = row.impairment;
        channel.seed = 11;
        {
            // The inner block ends the life of the stream, the promise and the reader before the
            // pair is dropped and the leftovers are counted.
            boost::shared_ptr<StreamC> stream = openStream(StreamService::source(bytes, 5), channel);
            ASSERT_TRUE(stream);
            const std::vector<uint8_t> out = streamPattern(bytes, 99);
            std::promise<Completion> written;
            stream->asyncWriteAll(out.data(), out.size(), into(written));
            // Reads on a thread of its own while this one waits for the write, so both directions
            // are under way together. It returns only once the stream ends or its deadline passes,
            // which is why its result is fetched after the close.
            std::future<std::vector<uint8_t>> reader =
                std::async(std::launch::async, [&stream] { return readToEnd(*stream); });
            std::future<Completion> writeResult = written.get_future();
            ASSERT_EQ(std::future_status::ready, writeResult.wait_for(std::chrono::seconds(240)));
            EXPECT_EQ(bytes, writeResult.get().second);
            // Closes only after the whole write has completed. The reader must still receive all
            // of the peer's pattern, so closing this side may not cut off what is yet to arrive.
            stream->close();
            EXPECT_TRUE(reader.get() == streamPattern(bytes, 5));
            ASSERT_TRUE(responder_->responders().front()->waitForFinishedReads(1, 30000));
            EXPECT_TRUE(responder_->responders().front()->finishedReads().front() == out);
            EXPECT_TRUE(test::waitUntil([&] { return stream->isClosed(); }));
            // Only the impaired run must have resent something; a clean one may never need to. The
            // two round-trip figures are added so that either of them being above zero is enough.
            if (row.impairment > 0) {
                StreamC::Stats stats = stream->getStats();
                EXPECT_GT(stats.record.sentResentPackets, 0u);
                EXPECT_GT(stats.record.rttAvg + stats.srtt, 0u);
            }
            stream->release();
        }
        // The fixture's pair would otherwise keep both framings alive into the next row's check.
        pair_ = InMemoryFraming::Pair();
        expectEverythingGone();
    }
}

// Follows a stream through its end: ten bytes, then the peer's end as an error, then a full close
// after which recv reports CLOSED and asyncClose still succeeds.
TEST_F(StreamOverMemoryPair, ReadsAtThePeersEndAndOnAClosedStream)
{
    boost::shared_ptr<StreamC> stream = openStream(StreamService::sourceThenClose(10));
    ASSERT_TRUE(stream);
    std::vector<uint8_t> buffer(100);
    std::promise<Completion> first;
    stream->asyncReadSome(buffer.data(), buffer.size(), into(first));
    // The buffer has room for 100 bytes but only 10 come, so this also shows that a read completes
    // with what is there instead of waiting to fill its buffer.
    Completion data = first.get_future().get();
    EXPECT_FALSE(data.first);
    EXPECT_EQ(10u, data.second);
    std::promise<Completion> atEnd;
    stream->asyncReadSome(buffer.data(), buffer.size(), into(atEnd));
    std::future<Completion> atEndResult = atEnd.get_future();
    ASSERT_EQ(std::future_status::ready, atEndResult.wait_for(std::chrono::seconds(30)));
    Completion end = atEndResult.get();
    // An error value has meaning only within its category, so both are checked. The peer's end is
    // reported in the stream's own category, while the success of asyncClose below comes in the
    // general Zarvo one.
    EXPECT_EQ(UZARVO_STREAM_HINT_READ_OR_WRITE_ERROR, end.first.value());
    EXPECT_EQ(&get_streamc_error_category(), &end.first.category());

    stream->close();
    ASSERT_TRUE(test::waitUntil([&] { return stream->isClosed(); }));
    size_t read = 0;
    EXPECT_EQ(Framing::CLOSED, stream->recv(buffer.data(), buffer.size(), read));
    std::promise<boost::system::error_code> closed;
    // The stream is already closed here, so no later event could bring the completion about: the
    // call itself has to see to it.
    stream->asyncClose([&closed](const boost::system::error_code& error) { closed.set_value(error); });
    boost::system::error_code closeError = closed.get_future().get();
    EXPECT_EQ(0, closeError.value());
    EXPECT_EQ(&ZarvoErrorCategoryContainer::category(), &closeError.category());
    stream->release();
    stream.reset();
    expectEverythingGone();
}

// The waiting forms sleep until the stream's own events wake them: a write
// larger than the window waits for acknowledgements while a read on another
// thread waits for the echo; with nothing to come a read gives up at its
// deadline, and a closed stream ends both at once.
TEST_F(StreamOverMemoryPair, WaitingReadsAndWritesWakeOnTheStreamsEvents)
{
    boost::shared_ptr<StreamC> stream = openStream(StreamService::echoing());
    ASSERT_TRUE(stream);
    std::vector<uint8_t> buffer(100);
    // Starts at 99 so that the 0 expected below can only have been written by the call.
    size_t read = 99;
    // Taken before the call, so the time measured covers the whole wait and cannot come out short
    // of the 100 ms asked for.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Framing::NONE_AVAIL,
              stream->recvWaiting(buffer.data(), buffer.size(), read, start + std::chrono::milliseconds(100)));
    EXPECT_EQ(0u, read);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    // More than the window of 1,000 segments of 1,400 bytes holds.
    const std::vector<uint8_t> out = streamPattern(scaledTransfer(3 << 20, 2 << 20), 21);
    // Started before the write, because sendWaiting blocks this thread and nobody else would take
    // the echo. The window holds 1,000 * 1,400 = 1,400,000 bytes, and even the smaller size, 2 <<
    // 20 = 2,097,152, exceeds it, so the write cannot finish without acknowledgements.
    std::future<std::vector<uint8_t>> echo = std::async(
        std::launch::async, [&] { return receiveBytes(*stream, out.size(), std::chrono::seconds(240)); });
    size_t written = 0;
    EXPECT_EQ(Framing::OK, stream->sendWaiting(out.data(), out.size(), written,
                                               std::chrono::steady_clock::now() + std::chrono::seconds(240)));
    EXPECT_EQ(out.size(), written);
    EXPECT_TRUE(echo.get() == out);

    stream->close();
    EXPECT_TRUE(stream->waitUntilClosed(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    // With no deadline to fall back on, each call below returns only if it notices that the stream
    // is closed; one that slept would hang the test. The written count still holds the full
    // transfer here, so the 0 expected next shows that a refused send resets it.
    const auto never = StreamingInterface::Deadline::max();
    EXPECT_EQ(Framing::CLOSED, stream->sendWaiting(out.data(), 10, written, never));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(Framing::CLOSED, stream->recvWaiting(buffer.data(), buffer.size(), read, never));
    EXPECT_FALSE(stream->waitUntilOpen(never)) << "a closed stream never opens";
    stream->release();
    stream.reset();
    expectEverythingGone();
}

// Covers three corners of the asynchronous calls: a write of nothing completes without error, a
// second read takes the place of a pending one, and a completion may call into its own stream.
TEST_F(StreamOverMemoryPair, ZeroWriteSecondReadAndCompletionsThatCallBack)
{
    boost::shared_ptr<StreamC> stream = openStream(StreamService::sink());
    ASSERT_TRUE(stream);
    std::promise<Completion> zero;
    // A null pointer is acceptable because the length is zero. The completion still has to come,
    // or the get below would wait forever.
    stream->asyncWriteSome(nullptr, 0, into(zero));
    Completion nothing = zero.get_future().get();
    EXPECT_EQ(0, nothing.first.value());
    EXPECT_EQ(0u, nothing.second);

    std::vector<uint8_t> buffer(100);
    // Atomic because the handler would run on an io thread while this one reads the count.
    std::atomic<int> firstCalls{0};
    stream->asyncReadSome(buffer.data(), buffer.size(),
                          [&firstCalls](const boost::system::error_code&, size_t) { ++firstCalls; });
    std::promise<Completion> second;
    stream->asyncReadSome(buffer.data(), buffer.size(), [&](const boost::system::error_code& error, size_t bytes) {
        // Back into the stream from its own completion.
        EXPECT_FALSE(stream->isOpen());
        EXPECT_FALSE(stream->available());
        second.set_value(Completion(error, bytes));
    });
    // The sink sends nothing, so the pending read can end only through this close.
    stream->forceClose();
    std::future<Completion> secondResult = second.get_future();
    ASSERT_EQ(std::future_status::ready, secondResult.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(UZARVO_STREAM_HINT_STREAM_CLOSED, secondResult.get().first.value());
    // Leaves a completion wrongly queued for the first read time to run before its calls are
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, firstCalls.load()) << "the replaced read is never completed";
    stream->release();
    stream.reset();
    expectEverythingGone();
}

// A completion that a call on an io worker brings about waits for the
// calling handler's return (and usually runs next on that worker), instead
// of waking another worker to run beside the caller: here a read of bytes
// that are there.
TEST_F(StreamOverMemoryPair, ACompletionBroughtAboutOnAnIoWorkerWaitsForTheCallingHandler)
{
    boost::shared_ptr<StreamC> stream = openStream(StreamService::echoing());
    ASSERT_TRUE(stream);
    const std::vector<uint8_t> bytes(100, 7);
    std::vector<uint8_t> echoed(bytes.size());
    // Far longer than another worker takes to run a posted completion.
    const auto besideTheHandler = std::chrono::milliseconds(100);
    constexpr int rounds = 3;
    // Each round sends 100 bytes and waits for echo to be there, then reads from inside a handler
    // that holds its worker for up to 100 ms. The completion must not run in that time, but must
    // run once the handler has returned.
    for (int round = 0; round < rounds; ++round) {
        size_t written = 0;
        ASSERT_EQ(Framing::OK, stream->send(bytes.data(), bytes.size(), written));
        ASSERT_EQ(bytes.size(), written);
        // The read has to find bytes waiting. Otherwise its completion might be late merely
        // because the echo was, and the check would pass for the wrong reason.
        ASSERT_TRUE(test::waitUntil([&] { return stream->available(); }));
        std::promise<void> completed;
        std::future<void> completion = completed.get_future();
        std::promise<bool> ranBeside;
        boost::asio::post(ZarvoIoServiceSingleton::instance(), [&] {
            stream->asyncReadSome(echoed.data(), echoed.size(),
                                  [&](const boost::system::error_code&, size_t) { completed.set_value(); });
            // Ready within the wait means that another worker ran the completion beside this
            // handler; a timeout means it was held back, as wanted.
            ranBeside.set_value(completion.wait_for(besideTheHandler) == std::future_status::ready);
        });
        std::future<bool> beside = ranBeside.get_future();
        ASSERT_EQ(std::future_status::ready, beside.wait_for(test::boundedWait));
        EXPECT_FALSE(beside.get()) << "round " << round;
        // Also keeps the round's promise and the buffer alive until the handler that refers to
        // them has run.
        ASSERT_EQ(std::future_status::ready, completion.wait_for(test::boundedWait));
        // The rest of the echo, so that the next round starts with none there.
        size_t got = 0;
        while (stream->available())
            stream->recv(echoed.data(), echoed.size(), got);
    }
    stream->close();
    stream->release();
    stream.reset();
    expectEverythingGone();
}

// A released stream must stop resending by itself, even while its handshake is unanswered and the
// test still holds a reference to it.
TEST_F(StreamOverMemoryPair, ReleaseStopsThePulse)
{
    boost::shared_ptr<StreamingInterface> stream = startUnansweredStream();
    // The unanswered SYN goes out once a second.
    EXPECT_TRUE(test::waitUntil([&] { return pair_.first->packetsSent() >= 2; }));
    // The count is read after the release, so a packet sent just before it is not mistaken for a
    // later one.
    stream->release();
    const size_t released = pair_.first->packetsSent();
    // At one SYN a second, 2.5 seconds would show at least two more packets if the pulse still
    // ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(released, pair_.first->packetsSent());
    stream->forceClose();
    stream.reset();
    expectEverythingGone();
}

// An opening awaited without a thread: the completion comes once the peer
// has answered, and at once for a stream that is open already.
TEST_F(StreamOverMemoryPair, AsyncOpenCompletesOnceTheHandshakeHasOpenedTheStream)
{
    // For its pair and responder; the stream it opens is not this test's.
    boost::shared_ptr<StreamC> first = openStream(StreamService::sink());
    ASSERT_TRUE(first);
    // Done with before the stream under test starts; the pair and the responder stay in the
    // fixture for startStream to use.
    first->forceClose();
    first->release();
    first.reset();
    boost::shared_ptr<StreamingInterface> stream = startStream();
    std::promise<boost::system::error_code> opened;
    std::future<boost::system::error_code> outcome = opened.get_future();
    stream->asyncOpen(into(opened));
    ASSERT_EQ(std::future_status::ready, outcome.wait_for(std::chrono::seconds(30)));
    EXPECT_FALSE(outcome.get());
    EXPECT_TRUE(stream->isOpen());

    // The handshake is over, so no further event of it could complete this second wait.
    std::promise<boost::system::error_code> again;
    std::future<boost::system::error_code> againOutcome = again.get_future();
    stream->asyncOpen(into(again));
    ASSERT_EQ(std::future_status::ready, againOutcome.wait_for(std::chrono::seconds(30)));
    EXPECT_FALSE(againOutcome.get());
    stream->forceClose();
    stream->release();
    stream.reset();
    expectEverythingGone();
}

// A caller that gives up on an unanswered handshake resets the stream: its
// pending completion then reports the stream closed.
TEST_F(StreamOverMemoryPair, AsyncOpenOfAStreamResetInItsHandshakeReportsItClosed)
{
    boost::shared_ptr<StreamingInterface> stream = startUnansweredStream();
    std::promise<boost::system::error_code> opened;
    std::future<boost::system::error_code> outcome = opened.get_future();
    stream->asyncOpen(into(opened));
    // Waiting for a first packet shows that the handshake is really under way, so that the outcome
    // is missing for want of an answer and not because nothing has started.
    EXPECT_TRUE(test::waitUntil([&] { return pair_.first->packetsSent() >= 1; }));
    EXPECT_EQ(std::future_status::timeout, outcome.wait_for(std::chrono::milliseconds(0)))
        << "no answer, no outcome";
    // Nothing arrives on this pair, so this call alone can settle the pending opening.
    stream->forceClose();
    ASSERT_EQ(std::future_status::ready, outcome.wait_for(std::chrono::seconds(30)));
    const boost::system::error_code error = outcome.get();
    EXPECT_EQ(UZARVO_STREAM_HINT_STREAM_CLOSED, error.value());
    EXPECT_EQ(&get_streamc_error_category(), &error.category());
    stream->release();
    stream.reset();
    expectEverythingGone();
}

// Eight threads open streams on one framing and echo different data through them at the same time.
// The first stream serves only to set up the pair and the responder.
TEST_F(StreamOverMemoryPair, ManyStreamsReadWriteAndCloseFromManyThreads)
{
    boost::shared_ptr<StreamC> first = openStream(StreamService::echoing());
    ASSERT_TRUE(first);
    auto config = boost::make_shared<FramingStreamConfig>(defaultFramingStreamConfig());
    std::vector<std::thread> users;
    std::atomic<int> echoedRight{0};
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs. The rest is captured by reference, which holds because the threads are joined
        // before these locals go.
        users.emplace_back([&, i] {
            boost::shared_ptr<StreamingInterface> stream =
                pair_.first->getStreamManager()->open(pair_.first, config, 8000);
            // A failed open is not reported here but leaves the final count below 8.
            if (!stream)
                return;
            // Length and content both depend on the index, from 20,000 bytes for 0 to 27,000 for
            // 7, so data delivered to the wrong stream cannot pass as an echo.
            const std::vector<uint8_t> out = streamPattern(20000 + 1000 * i, i);
            std::promise<Completion> written;
            stream->asyncWriteAll(out.data(), out.size(), into(written));
            std::vector<uint8_t> back;
            std::vector<uint8_t> buffer(3000);
            // Each empty poll sleeps a millisecond, so the limit bounds the wait for a missing
            // echo while leaving a slow one some thirty seconds.
            for (int polls = 0; polls < 30000 && back.size() < out.size(); ++polls) {
                size_t read = 0;
                if (stream->recv(buffer.data(), buffer.size(), read) != Framing::OK)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<long>(read));
            }
            // The write's handler refers to the promise and the write to the outgoing bytes, both
            // local to this thread, so it must not return before the completion.
            written.get_future().wait();
            // Adds 1 for an exact echo and 0 otherwise.
            echoedRight += back == out;
            boost::static_pointer_cast<StreamC>(stream)->releaseWhenClosed();
        });
    }
    for (std::thread& user : users)
        user.join();
    EXPECT_EQ(8, echoedRight.load());
    first->releaseWhenClosed();
    first.reset();
    expectEverythingGone();
}

// Opens and closes streams in bulk on one framing, each echoing 100 bytes, and expects every one
// to succeed. Growth that a single stream would hide shows up as leftovers here.
TEST_F(StreamOverMemoryPair, ManyShortStreamsLeaveNothingBehind)
{
    boost::shared_ptr<StreamC> first = openStream(StreamService::echoing());
    ASSERT_TRUE(first);
    first->releaseWhenClosed();
    first.reset();
    const size_t streams = scaledTransfer(1000, 100);
    EXPECT_EQ(streams, shortEchoedStreams(pair_.first, streams, streamPattern(100, 8)));
    expectEverythingGone();
    // Read after the wait for the last stream to go. The pair is still held, so this is the very
    // manager that opened them all, and it must have forgotten each.
    EXPECT_EQ(0u, boost::static_pointer_cast<FramingStreamManagerC>(pair_.first->getStreamManager())->streamCount());
}

// Calls into the stream when it goes, as a tunnel worker releases its
// stream from its destructor.
class StreamUser
{
public:
    explicit StreamUser(boost::shared_ptr<StreamC> stream) : stream_(std::move(stream)) {}
    // Calls into the stream at the moment the last handler copy is destroyed. If the stream
    // destroyed that copy while holding its lock, a call that needs the lock would wait for its
    // own thread.
    ~StreamUser() { stream_->isWriteable(); }

private:
    boost::shared_ptr<StreamC> stream_;
};

// A completion handler may hold the last reference to the stream's user: the
// stream must never drop a copy of it under its own lock, neither a replaced
// handler nor one it has just handed to the io service.
TEST_F(StreamOverMemoryPair, AHandlerHoldingTheLastReferenceToTheStreamsUserMayCallIntoTheStream)
{
    boost::shared_ptr<StreamC> stream = openStream(StreamService::echoing());
    ASSERT_TRUE(stream);
    std::vector<uint8_t> buffer(100);
    // Runs on another thread so that a blocked call shows as a timeout in the wait below. Once the
    // local pointer is reset, the first handler holds the only reference to the user, and the
    // second read destroys it by replacing that handler.
    auto replaced = std::async(std::launch::async, [&] {
        auto user = std::make_shared<StreamUser>(stream);
        stream->asyncReadSome(buffer.data(), buffer.size(), [user](const boost::system::error_code&, size_t) {});
        user.reset();
        stream->asyncReadSome(buffer.data(), buffer.size(), [](const boost::system::error_code&, size_t) {});
    });
    ASSERT_EQ(std::future_status::ready, replaced.wait_for(std::chrono::seconds(30)));

    const uint8_t byte = 7;
    // Which thread drops the last copy of a completed handler depends on timing, so many rounds
    // are run to meet the different orders.
    const int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
        std::promise<Completion> done;
        auto user = std::make_shared<StreamUser>(stream);
        stream->asyncReadSome(buffer.data(), buffer.size(),
                              [user, &done](const boost::system::error_code& error, size_t bytes) {
                                  done.set_value(Completion(error, bytes));
                              });
        // Must come before the write: its echo completes the read, and by then the handler's
        // copies have to be the only ones left.
        user.reset();
        std::promise<Completion> written;
        stream->asyncWriteSome(&byte, 1, into(written));
        auto read = done.get_future();
        ASSERT_EQ(std::future_status::ready, read.wait_for(std::chrono::seconds(30))) << "round " << round;
        ASSERT_FALSE(read.get().first);
        // The write's handler refers to a promise of this round, which therefore may not end
        // before it has run.
        written.get_future().wait();
    }
    stream->releaseWhenClosed();
    stream->close();
    stream.reset();
    expectEverythingGone();
}

// Checks the texts of codes 0, 3 and 6, and that 9, which has none of its own, gets the fallback
// text with its number.
TEST(StreamCErrorCategory, NamesEveryHintAndOthersByNumber)
{
    const boost::system::error_category& category = get_streamc_error_category();
    EXPECT_STREQ("Stream errors", category.name());
    EXPECT_EQ("Ok", category.message(0));
    EXPECT_EQ("Read or write error", category.message(3));
    EXPECT_EQ("Acknowledging too much data", category.message(6));
    EXPECT_EQ("default stream error message 9", category.message(9));
}

} // namespace
} // namespace zarvo
