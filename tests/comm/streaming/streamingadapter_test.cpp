// The engine's calls out for the client: stamps, log levels, the stream
// registry, and hooks that reach their stream without it.
#include "comm/streaming/streamc.h"
#include "comm/streaming/streamsingleton.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/scripted_framing.h"
#include "support/sockets_test_config.h"
#include "support/stream_responder.h"
#include "support/threads_test_util.h"
#include "uzarvo/uzarvo_stream_adapter.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zarvo {
namespace {

TEST(StreamStamps, PassedEqualEarlierAndDifferences)
{
    zarvo_stamp_t stamp = 0;
    zarvoSetFutureStamp(&stamp, 0);
    EXPECT_TRUE(zarvoIsStampPassed(&stamp)) << "0 ms is passed at once";
    zarvo_stamp_t now = zarvoGetStamp();
    EXPECT_TRUE(zarvoIsStampPassed(&now)) << "a stamp equal to now is passed";
    zarvoSetFutureStamp(&stamp, -50);
    EXPECT_TRUE(zarvoIsStampPassed(&stamp));
    zarvoSetFutureStamp(&stamp, 60000);
    EXPECT_FALSE(zarvoIsStampPassed(&stamp));

    zarvo_stamp_t minimum = 100, equal = 100, later = 200, earlier = 50;
    zarvo_update_min_stamp(&minimum, &equal);
    zarvo_update_min_stamp(&minimum, &later);
    EXPECT_EQ(100u, minimum);
    zarvo_update_min_stamp(&minimum, &earlier);
    EXPECT_EQ(50u, minimum);
    EXPECT_EQ(5, zarvoStampDiff2ms((int64_t(1) << 32) + 5)) << "only the low 32 bits";
}

TEST(StreamLogging, LevelsMapAndLongTextIsCut)
{
    struct Row
    {
        uint32_t level;
        LogMask::log_t bit;
    };
    const Row rows[] = {{1, LogMask::fatal}, {2, LogMask::error},  {4, LogMask::warn},   {8, LogMask::info},
                        {16, LogMask::debug}, {32, LogMask::trace}, {64, LogMask::user2}, {128, LogMask::user1},
                        {256, LogMask::user3}, {512, LogMask::state}, {3, LogMask::trace}, {1024, LogMask::trace},
                        {0, LogMask::trace}};
    for (const Row& row : rows)
        EXPECT_EQ(row.bit, uzarvo_to_zarvo_logmask(row.level)) << row.level;

    PacketLogLevel errors(Log::DEFAULT, LogMask::error);
    LogCapture log;
    const std::string longText(2000, 'x');
    stream_log(2, "file.cpp", 7, "%s", longText.c_str());
    std::vector<std::string> lines = log.linesContaining("xxxx");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(std::string(1023, 'x')));
    EXPECT_EQ(std::string::npos, lines[0].find(std::string(1024, 'x')));
    stream_log_fatal("file.cpp", 8, "fatal %d", 42);
    EXPECT_TRUE(log.contains("fatal 42")) << "and the process goes on";
}

TEST(StreamRegistry, LookupsOfRemovedUnknownAndGoneStreams)
{
    zarvo_test::readTestConfiguration("");
    auto framing = boost::make_shared<ScriptedFraming>();
    StreamSingleton& registry = *StreamSingleton::accessInstance();
    zarvo_stream_s unknown = {};
    EXPECT_FALSE(registry.getStream(&unknown));

    boost::shared_ptr<StreamC> stream = StreamC::create(framing, 0x1234);
    const zarvo_stream_s* block = stream->controlBlock();
    EXPECT_EQ(stream, registry.getStream(block));
    registry.add(stream);
    EXPECT_EQ(stream, registry.getStream(block)) << "add replaces";
    registry.remove(block);
    EXPECT_FALSE(registry.getStream(block));
    registry.add(stream);

    stream.reset();
    EXPECT_FALSE(registry.getStream(block)) << "the stream is gone and removed itself";
    EXPECT_EQ(0u, registry.size());
}

// The hooks go from the control block to its stream directly: a stream the
// registry no longer lists still sends its SYN and sets up its rings.
TEST(StreamAdapterHooks, ReachTheirStreamWithoutTheRegistry)
{
    zarvo_test::readTestConfiguration("");
    auto framing = boost::make_shared<ScriptedFraming>();
    boost::shared_ptr<StreamC> stream = StreamC::create(framing, 0x1235);
    StreamSingleton::accessInstance()->remove(stream->controlBlock());
    stream->open(defaultFramingStreamConfig());
    EXPECT_TRUE(test::waitUntil([&] {
        for (const ScriptedFraming::Sent& sent : framing->sent())
            if (sent.tag == 0x1235)
                return true;
        return false;
    }));
    EXPECT_EQ(0u, StreamSingleton::accessInstance()->size());
    stream->forceClose();
    stream->release();
}

// Send segments given back are taken again for their size, whole and aligned
// as malloc's, and another size takes the pool over. Sizes no stream of this
// program uses, so that no stream's segments come between.
TEST(StreamAdapterHooks, SendSegmentsComeBackForTheirSize)
{
    const size_t size = 1237;
    const size_t otherSize = 3001;
    void* first = uzarvo_stream_alloc_send_segment(size);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(first) % alignof(std::max_align_t));
    std::memset(first, 0xab, size);
    uzarvo_stream_free_send_segment(first);
    void* again = uzarvo_stream_alloc_send_segment(size);
    EXPECT_EQ(first, again);

    void* other = uzarvo_stream_alloc_send_segment(otherSize);
    ASSERT_NE(nullptr, other);
    std::memset(other, 0xcd, otherSize);
    uzarvo_stream_free_send_segment(again);
    uzarvo_stream_free_send_segment(other);
    EXPECT_EQ(other, uzarvo_stream_alloc_send_segment(otherSize)) << "the other size took over";
    uzarvo_stream_free_send_segment(other);
    uzarvo_stream_free_send_segment(nullptr);

    // More than the pool keeps: those beyond it go back to the system.
    std::vector<void*> window(4000);
    for (void*& segment : window) {
        segment = uzarvo_stream_alloc_send_segment(size);
        ASSERT_NE(nullptr, segment);
        std::memset(segment, 0x5a, size);
    }
    for (void* segment : window)
        uzarvo_stream_free_send_segment(segment);
}

#if defined(__SANITIZE_ADDRESS__)
// A kept segment is poisoned: a stream that wrote to a segment it gave back
// is still caught.
TEST(StreamAdapterHooksDeathTest, ASegmentGivenBackCannotBeWritten)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t size = 1239;
    auto* segment = static_cast<uint8_t*>(uzarvo_stream_alloc_send_segment(size));
    ASSERT_NE(nullptr, segment);
    uzarvo_stream_free_send_segment(segment);
    EXPECT_DEATH(segment[size / 2] = 1, "use-after-poison");
}
#endif

} // namespace
} // namespace zarvo
