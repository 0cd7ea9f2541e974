// The relay's TCP packet stream over a real loopback socket, against a peer
// that writes scripted segments: packets come out whole and in order however
// the bytes arrive, the stream's own errors come where they belong, and a
// buffered packet is delivered on the io thread, never inside the call.
#include "comm/fallback/packet_connection_tcp.h"

#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/scripted_tcp_peer.h"
#include "support/threads_test_util.h"
#include "support/zarvo_error_code.h"
#include "util/zarvo_error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

namespace zarvo {
namespace {

using zarvo::test::zarvoError;

using boost::system::error_code;
using Socket = ScriptedTcpPeer::Socket;

// The outcome of one receive. On an error bytes is empty, while length keeps what the handler was
// given, so a test can tell a count reported with an error from zero.
struct Received
{
    error_code error;
    std::size_t length = 0;
    RelayBytes bytes;
};

// Writes each chunk as its own segment.
ScriptedTcpPeer::Script writeChunks(std::vector<RelayBytes> chunks, bool closeAfter)
{
    // The script keeps its own copy of the chunks, because it runs beside the test and the
    // caller's vector is often a temporary that is gone by then.
    return [chunks, closeAfter](Socket& socket) {
        for (const RelayBytes& chunk : chunks) {
            ScriptedTcpPeer::writeAll(socket, chunk);
            // Keeps the chunks apart, so that each arrives as a segment of its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (closeAfter) {
            boost::system::error_code ignored;
            // Closes the sending side only: the reader sees the end of the stream after the last
            // chunk, while the socket stays open for the drain below.
            socket.shutdown(Socket::shutdown_send, ignored);
        }
        ScriptedTcpPeer::drainUntilClosed(socket);
    };
}

RelayBytes concat(const std::vector<RelayBytes>& parts)
{
    RelayBytes all;
    for (const RelayBytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Cuts bytes at the given offsets, which must ascend and not exceed its size; the rest is the
// final chunk. 140 bytes cut at 15 and 56 give chunks of 15, 41 and 84 bytes.
std::vector<RelayBytes> split(const RelayBytes& bytes, const std::vector<std::size_t>& at)
{
    std::vector<RelayBytes> chunks;
    std::size_t from = 0;
    for (std::size_t cut : at) {
        chunks.emplace_back(bytes.begin() + from, bytes.begin() + cut);
        from = cut;
    }
    chunks.emplace_back(bytes.begin() + from, bytes.end());
    return chunks;
}

class StreamTest : public ::testing::Test
{
protected:
    StreamTest() { framework_test::configure(); }

    void connect(const ScriptedTcpPeer& peer)
    {
        bool done = false;
        error_code result;
        stream_->asyncConnect(peer.endpoint(), [&](const error_code& error) {
            result = error;
            done = true;
        });
        runUntil(done);
        ASSERT_FALSE(result) << result.message();
    }

    // Arms one receive and runs the io context until its handler has been called. Checking done
    // before the context runs shows that even a packet already buffered is not delivered early.
    Received receive(std::size_t capacity)
    {
        Received received;
        received.bytes.resize(capacity);
        bool done = false;
        stream_->asyncRecvPacket(received.bytes.data(), capacity, [&](const error_code& error, std::size_t length) {
            received.error = error;
            received.length = length;
            done = true;
        });
        EXPECT_FALSE(done) << "never inside asyncRecvPacket";
        runUntil(done);
        received.bytes.resize(received.error ? 0 : received.length);
        return received;
    }

    void runUntil(const bool& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A context that ran out of work stays stopped, and run_one_for would then return at once
        // without running a handler. Each wait therefore restarts it first.
        io_.restart();
        while (!done && std::chrono::steady_clock::now() < deadline)
            io_.run_one_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(done) << "timed out";
    }

    // A fresh stream on the same io context.
    void reset()
    {
        stream_->close();
        stream_ = std::make_unique<PacketConnectionTCP>(io_);
    }

    // Declared before the stream, so that it is built first and destroyed last: the stream is
    // constructed on it.
    boost::asio::io_context io_;
    std::unique_ptr<PacketConnectionTCP> stream_ = std::make_unique<PacketConnectionTCP>(io_);
};

TEST_F(StreamTest, CutsPacketsOutWhateverTheSegmentation)
{
    const RelayBytes small = plainPacket(100, 0x11);
    const RelayBytes other = plainPacket(40, 0x22);
    const RelayBytes largest = plainPacket(65535, 0x33);
    // Cuts 1 to 99 turn the 100-byte packet into a hundred one-byte chunks, so the header too
    // arrives in pieces.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < small.size(); ++i)
        everyByte.push_back(i);
    // The 16-byte header carries the packet's length in its last two bytes. Cutting other (40
    // bytes) and small (100 bytes) at 15 and 56 leaves the first header one byte short, then ends
    // the second chunk exactly with the second header, since 40 + 16 = 56. The cut at 110 in the
    // last row delivers the first packet with 10 bytes of the next header.
    struct Row
    {
        const char* what;
        std::vector<RelayBytes> chunks;
        std::vector<RelayBytes> packets;
    } rows[] = {
        {"one byte at a time", split(small, everyByte), {small}},
        {"two packets in one write", {concat({small, other})}, {small, other}},
        {"a 65,535-byte packet", split(largest, {1000, 40000}), {largest}},
        {"header split after byte 15", split(concat({other, small}), {15, 56}), {other, small}},
        {"packet ends inside the next header", split(concat({small, other, small}), {110}), {small, other, small}},
    };
    for (const Row& row : rows) {
        ScriptedTcpPeer peer(writeChunks(row.chunks, false));
        connect(peer);
        for (const RelayBytes& expected : row.packets) {
            const Received received = receive(65536);
            EXPECT_FALSE(received.error) << row.what << ": " << received.error.message();
            EXPECT_EQ(expected, received.bytes) << row.what;
        }
        reset();
    }
}

TEST_F(StreamTest, LengthBelowSixteenIsAnInvalidHeader)
{
    LogCapture log;
    PacketLogLevel errors(Log::FALLBACK, LogMask::error);
    // The length counts the header itself, so 16 is the least a header may state; a 16-byte packet
    // without a body is accepted in BufferedPacketsArePostedNotNested.
    ScriptedTcpPeer peer(writeChunks({plainPacket(15, 0)}, false));
    connect(peer);
    const Received received = receive(100);
    EXPECT_EQ(zarvoError(3), received.error);
    EXPECT_EQ(0u, received.length);
    EXPECT_TRUE(log.contains("Invalid packet header, size: 15"));
}

TEST_F(StreamTest, PacketLargerThanTheBufferStaysBuffered)
{
    LogCapture log;
    PacketLogLevel errors(Log::FALLBACK, LogMask::error);
    const RelayBytes packet = plainPacket(100, 0x44);
    ScriptedTcpPeer peer(writeChunks({packet}, false));
    connect(peer);
    // 50 bytes cannot take the 100-byte packet. The call fails without consuming it, and the next
    // receive, with room for 100, gets the same packet without the peer sending again.
    const Received tooSmall = receive(50);
    EXPECT_EQ(zarvoError(4), tooSmall.error);
    EXPECT_EQ(1u, stream_->stats().numread) << "counted before the capacity check";
    EXPECT_TRUE(log.contains("Supplied buffer is too small to handle the packet."));
    const Received whole = receive(100);
    EXPECT_FALSE(whole.error);
    EXPECT_EQ(packet, whole.bytes);
    EXPECT_EQ(2u, stream_->stats().numread);
    // The refused attempt and the successful one each count the whole packet: two reads and 2 x
    // 100 bytes for a packet that crossed the socket once.
    EXPECT_EQ(200u, stream_->stats().readbytes);
}

TEST_F(StreamTest, EndOfStreamInTheHeaderGivesTheCountAndInTheBodyZero)
{
    {
        // Ten bytes are less than a header, so the stream ends while the header is still being
        // read, and the handler gets the 10 bytes that came.
        ScriptedTcpPeer peer(writeChunks({RelayBytes(10, 1)}, true));
        connect(peer);
        const Received received = receive(100);
        EXPECT_EQ(error_code(boost::asio::error::eof), received.error);
        EXPECT_EQ(10u, received.length);
        reset();
    }
    RelayBytes cut = plainPacket(100, 2);
    // The header is whole and announces 100 bytes, but only 24 of the 84 body bytes follow it. The
    // length reported is 0, not 24 or 40.
    cut.resize(40);
    ScriptedTcpPeer peer(writeChunks({cut}, true));
    connect(peer);
    const Received received = receive(100);
    EXPECT_EQ(error_code(boost::asio::error::eof), received.error);
    EXPECT_EQ(0u, received.length);
}

TEST_F(StreamTest, CountsSendsAndNamesTheConnection)
{
    // The peer's script hands the packet back through this promise. The get() at the end waits for
    // it, so the comparison needs no other synchronisation.
    std::promise<RelayBytes> seen;
    const RelayBytes packet = plainPacket(30, 5);
    ScriptedTcpPeer peer([&](Socket& socket) {
        seen.set_value(ScriptedTcpPeer::readPacket(socket));
        ScriptedTcpPeer::drainUntilClosed(socket);
    });
    EXPECT_EQ("", stream_->name());
    connect(peer);
    EXPECT_EQ(0u, stream_->name().find("TCP Connection 127.0.0.1:"));
    EXPECT_NE(std::string::npos, stream_->name().find(" <-> 127.0.0.1:" + std::to_string(peer.endpoint().port())));
    bool sent = false;
    stream_->asyncSendPacket(packet.data(), packet.size(), [&](const error_code& error) {
        EXPECT_FALSE(error);
        sent = true;
    });
    runUntil(sent);
    EXPECT_EQ(1u, stream_->stats().numwrite);
    EXPECT_EQ(30u, stream_->stats().writebytes);

    bool received = false;
    uint8_t buffer[64];
    // The peer sends nothing, so this receive stays pending until close() aborts it. The handler
    // still comes through the io context, which is why runUntil follows the close; buffer and
    // received must live until then.
    stream_->asyncRecvPacket(buffer, sizeof buffer, [&](const error_code& error, std::size_t) {
        EXPECT_EQ(error_code(boost::asio::error::operation_aborted), error);
        received = true;
    });
    stream_->close();
    runUntil(received);
    EXPECT_EQ(packet, seen.get_future().get());
}

TEST_F(StreamTest, RefusedConnectStillNamesTheConnection)
{
    boost::asio::ip::tcp::endpoint closed;
    {
        // The peer is destroyed at the end of the block, so nothing listens on its port any more
        // and the connect is refused.
        ScriptedTcpPeer gone([](Socket&) {});
        closed = gone.endpoint();
    }
    bool done = false;
    error_code result;
    stream_->asyncConnect(closed, [&](const error_code& error) {
        result = error;
        done = true;
    });
    runUntil(done);
    EXPECT_EQ(error_code(boost::asio::error::connection_refused), result);
    const std::string name = stream_->name();
    EXPECT_EQ(0u, name.find("TCP Connection ")) << name;
    EXPECT_NE(std::string::npos, name.find(" <-> 0.0.0.0:0")) << "no peer to read: " << name;
}

// A gateway that packs thousands of tiny packets into one segment costs one
// posted completion each: a reader that re-arms from its handler never
// nests, and every handler runs on the io thread.
TEST_F(StreamTest, BufferedPacketsArePostedNotNested)
{
    constexpr int count = 3000;
    std::vector<RelayBytes> packets;
    // The fill byte wraps at 256, and the handler wraps its own count the same way: packet 300
    // carries 44.
    for (int i = 0; i < count; ++i)
        packets.push_back(plainPacket(16, uint8_t(i)));
    ScriptedTcpPeer peer(writeChunks({concat(packets)}, false));
    connect(peer);

    // Each thread has its own counter, above zero only while that thread is inside
    // asyncRecvPacket. The lambdas name it without capturing it, so on the io thread they read
    // that thread's value.
    thread_local int insideCall = 0;
    std::atomic<int> delivered{0};
    std::atomic<int> nested{0};
    std::atomic<int> wrongByte{0};
    std::thread::id ioThread;
    std::atomic<int> offThread{0};
    uint8_t buffer[16];
    std::function<void()> arm;
    PacketConnectionTCP::RecvHandler onPacket = [&](const error_code& error, std::size_t) {
        if (insideCall)
            ++nested;
        if (std::this_thread::get_id() != ioThread)
            ++offThread;
        if (error)
            return;
        // Bytes 14 and 15 hold the length, high byte first, and byte 0 the fill value. The check
        // comes before arm(), which hands the same buffer to the next receive.
        if (buffer[14] != 0 || buffer[15] != 16 || buffer[0] != uint8_t(delivered))
            ++wrongByte;
        if (++delivered < count)
            arm();
    };
    arm = [&] {
        ++insideCall;
        stream_->asyncRecvPacket(buffer, sizeof buffer, onPacket);
        --insideCall;
    };
    io_.restart();
    auto work = boost::asio::make_work_guard(io_);
    std::thread runner([&] { io_.run(); });
    ioThread = runner.get_id();
    // Posted after ioThread is set, so the handlers find the id there, and the first receive too
    // is started on the io thread.
    boost::asio::post(io_, arm);
    EXPECT_TRUE(test::waitUntil([&] { return delivered == count; }));
    stream_->close();
    work.reset();
    runner.join();
    EXPECT_EQ(count, delivered.load());
    EXPECT_EQ(0, nested.load());
    EXPECT_EQ(0, offThread.load());
    EXPECT_EQ(0, wrongByte.load());
}

// A sender that starts each send from the previous one's completion: the
// packets reach the peer whole and in order, every handler runs once, on the
// io thread and never inside the call that started its send, whether the
// socket takes the sends at once, fills up while the peer does not read, or
// breaks because the peer has gone.
TEST_F(StreamTest, SendsChainedFromCompletionsNeverNest)
{
    struct Row
    {
        const char* name;
        int packets;
        uint16_t size;
        // The peer begins to read this long after the first send.
        std::chrono::milliseconds readsAfter;
        // The peer reads this many packets, then closes (-1: all of them).
        int readsAtMost;
    };
    // The volumes are 600,000 bytes for the first row and 24,000,000 for each of the others. In
    // the last row the peer takes 50 packets, 60,000 bytes, and far more is still to be sent when
    // it closes.
    const Row rows[] = {
        {"a peer that reads as they come", 500, 1200, std::chrono::milliseconds(0), -1},
        // 24 MB: beyond what the sockets' buffers hold, so sends wait for room.
        {"a peer that reads late", 400, 60000, std::chrono::milliseconds(50), -1},
        {"a peer that closes after some", 20000, 1200, std::chrono::milliseconds(0), 50},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<RelayBytes> packets;
        for (int i = 0; i < row.packets; ++i)
            packets.push_back(plainPacket(row.size, uint8_t(i)));
        std::promise<void> mayRead;
        std::shared_future<void> reading = mayRead.get_future().share();
        std::promise<std::vector<RelayBytes>> seen;
        ScriptedTcpPeer peer([&](Socket& socket) {
            reading.wait();
            std::vector<RelayBytes> got;
            const std::size_t wanted = row.readsAtMost < 0 ? packets.size() : std::size_t(row.readsAtMost);
            while (got.size() < wanted) {
                RelayBytes packet = ScriptedTcpPeer::readPacket(socket);
                // An empty packet ends the loop early, so that seen is set in any case and the
                // test's get() returns.
                if (packet.empty())
                    break;
                got.push_back(std::move(packet));
            }
            seen.set_value(got);
            if (row.readsAtMost < 0)
                ScriptedTcpPeer::drainUntilClosed(socket);
        });
        reset();
        connect(peer);

        thread_local int insideCall = 0;
        std::atomic<int> completed{0};
        std::atomic<int> nested{0};
        std::atomic<int> offThread{0};
        std::atomic<bool> failed{false};
        std::thread::id ioThread;
        std::function<void()> sendNext;
        PacketConnectionTCP::Handler onSent = [&](const error_code& error) {
            nested += insideCall;
            if (std::this_thread::get_id() != ioThread)
                ++offThread;
            const int done = ++completed;
            if (error) {
                failed = true;
                return;
            }
            if (done < row.packets)
                sendNext();
        };
        sendNext = [&] {
            // The count of completions is the index of the next packet, and sendNext runs only
            // while it is below row.packets. The send gets a pointer into packets, which therefore
            // stays unchanged while sends are under way.
            const RelayBytes& packet = packets[std::size_t(completed.load())];
            ++insideCall;
            stream_->asyncSendPacket(packet.data(), packet.size(), onSent);
            --insideCall;
        };
        io_.restart();
        auto work = boost::asio::make_work_guard(io_);
        std::thread runner([&] { io_.run(); });
        ioThread = runner.get_id();
        boost::asio::post(io_, sendNext);
        std::this_thread::sleep_for(row.readsAfter);
        mayRead.set_value();
        // A failed send ends the chain, so completed may stay short of row.packets and failed must
        // end the wait instead.
        EXPECT_TRUE(test::waitUntil([&] { return completed == row.packets || failed; }));
        const std::vector<RelayBytes> got = seen.get_future().get();
        stream_->close();
        work.reset();
        runner.join();
        EXPECT_EQ(0, nested.load());
        EXPECT_EQ(0, offThread.load());
        if (row.readsAtMost < 0) {
            EXPECT_FALSE(failed);
            EXPECT_TRUE(got == packets) << got.size() << " of " << packets.size() << " packets, or not as sent";
        } else {
            EXPECT_TRUE(failed) << "a send to a peer that has gone reported success every time";
            // Reached after the join, so returning from the test here leaves no io thread running.
            // It also keeps the comparison below within both ranges.
            ASSERT_EQ(std::size_t(row.readsAtMost), got.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), packets.begin()));
        }
    }
}

TEST_F(StreamTest, RandomSizesAndSplitsComeOutUnchanged)
{
    std::mt19937 random(20261212);
    std::vector<RelayBytes> packets;
    for (int i = 0; i < 60; ++i) {
        RelayBytes packet = plainPacket(uint16_t(std::uniform_int_distribution<int>(16, 65535)(random)), 0);
        // Only the body is random: the first 16 bytes keep the length that plainPacket wrote.
        for (std::size_t b = 16; b < packet.size(); ++b)
            packet[b] = uint8_t(random());
        packets.push_back(packet);
    }
    const RelayBytes all = concat(packets);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
        // Steps of up to 90,000 exceed the largest packet, so a chunk may be a single byte or span
        // several packets. A step is at least 1 and the cuts stop before the end, so no chunk is
        // empty.
        at += std::uniform_int_distribution<std::size_t>(1, 90000)(random);
        if (at >= all.size())
            break;
        cuts.push_back(at);
    }
    ScriptedTcpPeer peer(writeChunks(split(all, cuts), false));
    connect(peer);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Received received = receive(65535);
        ASSERT_FALSE(received.error) << "packet " << i;
        ASSERT_EQ(packets[i], received.bytes) << "packet " << i;
    }
    EXPECT_EQ(packets.size(), stream_->stats().numread);
    EXPECT_EQ(all.size(), stream_->stats().readbytes);
    stream_->close();
}

} // namespace
} // namespace zarvo
