// The client's stream manager: tags, packet delivery, RST answers, opening
// with a deadline, and the framing's close.
#include "comm/streaming/framingstreammanagerc.h"

#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadwindow.h"
#include "comm/streaming/framingstreamconfig.h"
#include "comm/streaming/streamc.h"
#include "comm/streaming/streamsingleton.h"
#include "support/held_io_workers.h"
#include "support/log_capture.h"
#include "support/scripted_framing.h"
#include "support/sockets_test_config.h"
#include "support/stream_responder.h"
#include "support/stream_test_support.h"
#include "support/threads_test_util.h"
#include "util/zarvo_io_service.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// Puts hand-built packets into the client's stream manager and checks the outcome in two places:
// the state of the streams and the windows the framing recorded as sent. A fixture gives each test
// a framing of its own and reaches the manager through it; streams are opened on that framing and,
// where a test needs an answer from the peer, a built packet plays that part. Tests force-close or
// release the streams they open, because teardown waits until no stream object is left and the
// shared stream registry is empty.
std::shared_ptr<Packet> streamPacket(uint16_t tag, int windowType)
{
    auto packet = std::make_shared<Packet>(2, Header::DATA, NSI(), 0, tag);
    // A negative type stands for a packet without a WINDOW payload, which the manager and streams
    // have to pass over.
    if (windowType < 0)
        return packet;
    // Zeroed first, so that fields not set below are encoded as 0 and not as whatever the stack
    // held.
    zarvo_win_info info = {};
    info.type = static_cast<uint8_t>(windowType);
    info.version = 1;
    info.seq = 10;
    info.ack = 0;
    info.cfg.recvPacketSize = info.cfg.xmitPacketSize = 1400;
    info.cfg.recvWinSize = info.cfg.xmitWinSize = 1000;
    uint8_t body[ZARVO_WINDOW_MAX_LENGTH];
    uint16_t length = 0;
    zarvo_stream_encode_window(&info, body, &length);
    packet->payloads().push_back(std::make_shared<PayloadWindow>(body, length));
    return packet;
}

// The window types the framing sent on a tag, oldest first.
std::vector<uint8_t> windowTypesSent(ScriptedFraming& framing, uint16_t tag)
{
    std::vector<uint8_t> types;
    for (const ScriptedFraming::Sent& sent : framing.sent()) {
        const uint8_t* body = nullptr;
        size_t length = 0;
        // The order of the conditions matters: front() must not be called on an empty list. Only
        // the first payload is looked at, and its window's first byte is the type.
        if (sent.tag == tag && !sent.payloadList.empty() && sent.payloadList.front()->getWindowInfo(&body, &length))
            types.push_back(body[0]);
    }
    return types;
}

class StreamManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration(""); }

    void TearDown() override
    {
        // The framing goes before the waits, since it may hold the last references to a manager
        // and its streams. A test's own handles are gone already: its locals end before teardown
        // starts.
        framing_.reset();
        EXPECT_TRUE(objects_.waitForNone("zarvo::StreamC"));
        EXPECT_EQ(0u, StreamSingleton::accessInstance()->size());
    }

    boost::shared_ptr<FramingStreamManagerC> manager()
    {
        // Null if the framing's manager is of another type, which the first test asserts against
        // before the others rely on it.
        return boost::dynamic_pointer_cast<FramingStreamManagerC>(framing_->getStreamManager());
    }

    ScopedObjectCount objects_;
    boost::shared_ptr<ScriptedFraming> framing_ = boost::make_shared<ScriptedFraming>();
    boost::shared_ptr<FramingStreamConfig> config_ =
        boost::make_shared<FramingStreamConfig>(defaultFramingStreamConfig());
};

TEST_F(StreamManagerTest, HandsOutTagsInTurnWrapsAndSkipsTakenOnes)
{
    ASSERT_TRUE(manager());
    std::vector<boost::shared_ptr<StreamingInterface>> streams;
    for (int i = 0; i < 3; ++i)
        streams.push_back(manager()->openAsync(framing_, config_, 0));
    // 4096 is a valid tag too, but a new manager starts one past it; it comes up only after the
    // wrap below.
    EXPECT_EQ(4097, streams[0]->getTag());
    EXPECT_EQ(4098, streams[1]->getTag());
    EXPECT_EQ(4099, streams[2]->getTag());
    // Moves the search close to the end of the range: the next opens give 8191, then 4096 by
    // wrapping, then 4100, because 4097, 4098 and 4099 are still held by the first three streams.
    manager()->setLastTag(8190);
    streams.push_back(manager()->openAsync(framing_, config_, 0));
    EXPECT_EQ(8191, streams.back()->getTag());
    streams.push_back(manager()->openAsync(framing_, config_, 0));
    EXPECT_EQ(4096, streams.back()->getTag());
    streams.push_back(manager()->openAsync(framing_, config_, 0));
    EXPECT_EQ(4100, streams.back()->getTag()) << "4097 to 4099 are taken";
    for (auto& stream : streams) {
        stream->forceClose();
        stream->release();
    }
}

TEST_F(StreamManagerTest, WithEveryTagTakenOpensFailAndNoStreamLosesItsTag)
{
    // Both ends count: tags 4096 to 8191 make 8191 - 4096 + 1 = 4096. All but 6 are taken one by
    // one, then 8 racers want those 6, so exactly 2 must be refused.
    const size_t tagCount = FramingStreamManagerC::TAG_LAST - FramingStreamManagerC::TAG_FIRST + 1;
    const size_t racers = 8;
    const size_t leftFree = 6;
    std::vector<boost::shared_ptr<StreamingInterface>> streams;
    for (size_t i = 0; i < tagCount - leftFree; ++i)
        streams.push_back(manager()->openAsync(framing_, config_, 0));
    // The last free tags are raced for: each goes to one stream only.
    std::vector<std::future<boost::shared_ptr<StreamingInterface>>> raced;
    // The explicit async policy matters: a deferred call would run inside get(), one after
    // another, and nothing would race.
    for (size_t i = 0; i < racers; ++i)
        raced.push_back(std::async(std::launch::async, [this] { return manager()->openAsync(framing_, config_, 0); }));
    size_t refused = 0;
    for (auto& result : raced) {
        boost::shared_ptr<StreamingInterface> stream = result.get();
        refused += !stream;
        if (stream)
            streams.push_back(stream);
    }
    EXPECT_EQ(racers - leftFree, refused);
    std::set<uint16_t> tags;
    // A null stream counts as tag 0. A duplicate makes the set smaller, but a single null would
    // leave its size right, hence the separate check for 0.
    for (const auto& stream : streams)
        tags.insert(stream ? stream->getTag() : 0);
    EXPECT_EQ(tagCount, tags.size());
    EXPECT_EQ(0u, tags.count(0));
    EXPECT_FALSE(manager()->openAsync(framing_, config_, 0));
    EXPECT_FALSE(manager()->open(framing_, config_, 100));
    EXPECT_EQ(tagCount, manager()->streamCount());

    // Packets still reach their streams: a SYN|ACK opens the one it is for.
    boost::shared_ptr<StreamingInterface> last = streams.back();
    manager()->put(framing_, streamPacket(last->getTag(), ZARVO_WIN_SYN_ACK));
    EXPECT_TRUE(test::waitUntil([&] { return last->isOpen(); }));
    for (auto& stream : streams) {
        stream->forceClose();
        stream->release();
    }
}

TEST_F(StreamManagerTest, AnswersWindowsOnUnknownTagsWithRstButNeverARst)
{
    // The two packets that must stay unanswered go in ahead of the SYN, whose RST can be waited
    // for; silence cannot.
    manager()->put(framing_, streamPacket(0x1500, ZARVO_WIN_RST));
    manager()->put(framing_, streamPacket(0x1501, -1));
    manager()->put(framing_, streamPacket(0x1502, ZARVO_WIN_SYN));
    ASSERT_TRUE(test::waitUntil([&] { return !windowTypesSent(*framing_, 0x1502).empty(); }));
    EXPECT_EQ(std::vector<uint8_t>{ZARVO_WIN_RST}, windowTypesSent(*framing_, 0x1502));
    EXPECT_EQ(1u, framing_->sent().size()) << "nothing for the RST or the packet without WINDOW";
}

TEST_F(StreamManagerTest, OpenThatTimesOutLeavesNoStreamBehind)
{
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager()->open(framing_, config_, 150));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_TRUE(log.contains("Can't open stream within 150 ms"));
    EXPECT_TRUE(objects_.waitForNone("zarvo::StreamC"));
    EXPECT_EQ(0u, manager()->streamCount());
    // 4097 is the first tag a new manager gives. Only the last window is fixed as RST, as the
    // number of tries before it depends on timing.
    std::vector<uint8_t> types = windowTypesSent(*framing_, 4097);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(ZARVO_WIN_RST, types.back()) << "the stream given up on is reset";
}

TEST_F(StreamManagerTest, FramingClosedResetsEveryLiveStreamOnce)
{
    std::vector<boost::shared_ptr<StreamingInterface>> streams;
    for (int i = 0; i < 3; ++i)
        streams.push_back(manager()->openAsync(framing_, config_, 0));
    manager()->framingClosed();
    for (auto& stream : streams)
        EXPECT_TRUE(test::waitUntil([&] { return stream->isClosed(); }));
    for (auto& stream : streams) {
        std::vector<uint8_t> types = windowTypesSent(*framing_, stream->getTag());
        // Counted before release(), so that the one RST is known to come from the framing's close.
        EXPECT_EQ(1, std::count(types.begin(), types.end(), ZARVO_WIN_RST));
        stream->release();
    }
    EXPECT_EQ(3u, manager()->streamCount()) << "entries stay until their streams go";
    streams.clear();
    EXPECT_TRUE(test::waitUntil([&] { return manager()->streamCount() == 0; }));
}

// A framing that takes bursts of several streams' packets hands a stream's
// packets over to an io worker, so that its receive loop goes on with other
// streams' meanwhile;
// but a stream's first few (an open, a short exchange, a close) are put on
// the receiving thread, where a hand-over would cost more than it frees.
TEST_F(StreamManagerTest, InABurstAStreamsFirstPacketsArePutAtOnceAndLaterOnesOnAnIoWorker)
{
    framing_->setHandsStreamWorkOver(true);
    boost::shared_ptr<StreamingInterface> stream = manager()->openAsync(framing_, config_, 0);
    ASSERT_TRUE(stream);
    {
        // With the io workers held, handed-over work cannot run. What has changed right after
        // put() was therefore done on this thread, so the checks below do not wait.
        test::HeldIoWorkers held;
        ASSERT_TRUE(held.held());
        manager()->put(framing_, streamPacket(stream->getTag(), ZARVO_WIN_SYN_ACK));
        EXPECT_TRUE(stream->isOpen()) << "the SYN|ACK was handed over";
        // The rest of the first packets: without WINDOW, the stream ignores them.
        for (unsigned k = 1; k < StreamC::PUT_AT_ONCE_FIRST; ++k)
            manager()->put(framing_, streamPacket(stream->getTag(), -1));
        manager()->put(framing_, streamPacket(stream->getTag(), ZARVO_WIN_RST));
        EXPECT_FALSE(stream->isClosed()) << "a packet beyond the first ones was put at once";
    }
    EXPECT_TRUE(test::waitUntil([&] { return stream->isClosed(); })) << "the handed-over RST was put";
    stream->release();
}

// A released stream's last handler may still wait in the process-wide
// service's queue when a shutdown cleans the service up: the stream goes with
// the service, and holds no share in it that would keep both.
TEST_F(StreamManagerTest, AStreamWhoseLastHandlerWaitsAtCleanupGoesWithTheService)
{
    boost::shared_ptr<StreamingInterface> stream = manager()->openAsync(framing_, config_, 0);
    ASSERT_TRUE(stream);
    // Weak, so that the test does not itself keep the service alive.
    const std::weak_ptr<ZarvoIoService> service = ZarvoIoServiceSingleton::instancePtr();
    test::HeldIoWorkers held;
    ASSERT_TRUE(held.held());
    // Its pulse's cancelled wait queues behind the held workers.
    stream->release();
    stream.reset();
    // Runs on its own thread, so that this one stays free to release the workers even if the
    // cleanup waits for them.
    std::thread cleanup([] { ZarvoIoServiceSingleton::cleanup(); });
    EXPECT_TRUE(test::waitUntil([&] {
        const std::shared_ptr<ZarvoIoService> running = service.lock();
        return !running || running->getIoService().stopped();
    }));
    // Released only once the service has stopped or gone; earlier, a worker could run the waiting
    // handler and the case would not arise.
    held.release();
    cleanup.join();
    EXPECT_TRUE(objects_.waitForNone("zarvo::StreamC"));
}

TEST_F(StreamManagerTest, PutAfterStopIsDropped)
{
    manager()->stop();
    // A second stop must do no harm.
    manager()->stop();
    manager()->put(framing_, streamPacket(0x1502, ZARVO_WIN_SYN));
    // The same SYN draws a RST in the unknown-tag test. Here nothing may come, so the test can
    // only allow some time for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(framing_->sent().empty());
}

TEST_F(StreamManagerTest, DeviceSideOperationsAreStubs)
{
    uint16_t tag = 5;
    EXPECT_FALSE(manager()->reserve(tag, framing_, 1));
    EXPECT_FALSE(manager()->accept(0));
    EXPECT_TRUE(manager()->listen(framing_, config_));
    manager()->stopListen();
}

} // namespace
} // namespace zarvo
