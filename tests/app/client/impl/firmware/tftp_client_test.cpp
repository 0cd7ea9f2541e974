// The TFTP client against a scripted device on port 69 of a private network:
// the exact packets of reads and writes, the progress reports, and the faults
// a device or the network can cause.
#include "app/client/impl/firmware/tftp_client.h"

#include "private_network.h"
#include "scripted_tftp_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace zarvo {
namespace test {
namespace {

// One call of reportProgress, kept as a value so that whole sequences can be compared. The tests
// expect a write to start with phase 0 and a read with phase 1, phase 2 to carry the byte count so
// far, phase 3 to end a success and phase 4 a failure. The total stays -1 in a read, whose length
// is not known ahead, and is the file size in the phase 2 reports of a write.
struct Report
{
    int32_t phase;
    int32_t value;
    int32_t total;
    bool operator==(const Report& other) const
    {
        return phase == other.phase && value == other.value && total == other.total;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Report. Without it a failed comparison prints raw bytes.
std::ostream& operator<<(std::ostream& out, const Report& report)
{
    return out << "(" << report.phase << ", " << report.value << ", " << report.total << ")";
}

class RecordingReporter : public IProgressReporter
{
public:
    void reportProgress(int32_t phase, int32_t value, int32_t total) override
    {
        // Stored before the hook runs, so a report that triggers an abort is still in the list.
        // The hook gets a reference into the vector and must not add to it or clear it.
        reports.push_back({phase, value, total});
        if (onReport)
            onReport(reports.back());
    }
    std::vector<Report> reports;
    std::function<void(const Report&)> onReport;
};

// Byte i depends on i alone, so a shorter pattern is always the beginning of a longer one; the
// tests rely on this when they cut blocks out of it. The term i / 251 keeps neighbouring blocks
// apart: i * 7 repeats every 256 bytes, so without it bytes 0 and 512 would both be 0, while with
// it byte 512 is 2. A block stored twice or in the wrong place therefore changes the content.
std::string transferPattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

class TftpClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string reason = enterPrivateNetwork();
        // The skip leaves client_ null, which is harmless because GoogleTest does not run the test
        // body after a skip in SetUp.
        if (!reason.empty())
            GTEST_SKIP() << reason;
        client_ = std::make_unique<TftpClient>(io_, boost::asio::ip::make_address_v4("127.0.0.1"));
        client_->setProgressReportCallback(reporter_);
    }

    // A read into exactly `capacity` bytes, so that a write past it shows under ASan.
    bool get(size_t capacity, std::string& content)
    {
        std::vector<uint8_t> buffer(capacity);
        uint32_t received = 0;
        const bool read = client_->get("f.bin", buffer.data(), uint32_t(capacity), received);
        // Filled on failure too, so a test can check what a failed read had already stored. The
        // client must keep received within the capacity, or this range runs past the buffer.
        content.assign(buffer.begin(), buffer.begin() + received);
        return read;
    }
    bool put(const std::string& content)
    {
        return client_->put(reinterpret_cast<const uint8_t*>(content.data()), uint32_t(content.size()), "f.bin");
    }

    // Declared before client_, which is built on it, so that it is destroyed after the client.
    boost::asio::io_context io_;
    std::unique_ptr<TftpClient> client_;
    std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
};

TEST_F(TftpClientTest, ReadsFilesBlockByBlockAndAcknowledgesTheLastBlockOnce)
{
    // The sizes sit around the block limit: 0 is a single empty block, 511 a single short one, 512
    // and 1024 need an extra empty block to mark the end, and 1500 ends with a block of 476 bytes.
    for (const size_t size : {0, 511, 512, 1024, 1500}) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
        reporter_->reports.clear();
        const std::string file = transferPattern(size);
        const std::vector<TftpStep> steps = deviceRead("f.bin", file);
        ScriptedTftpDevice device(steps);

        std::string content;
        EXPECT_TRUE(get(64 * 1024, content));
        EXPECT_EQ(content, file);
        EXPECT_EQ(device.finish(), expectedDatagrams(steps));

        std::vector<Report> expected{{1, -1, -1}};
        // Adds one report for each full block; the line after the loop adds the closing one. A
        // file of 1500 bytes gives 512, 1024, 1500, and one of 1024 gives 512, 1024, 1024, because
        // the empty last block is reported with an unchanged count.
        for (size_t done = 512; done <= size; done += 512)
            expected.push_back({2, int32_t(done), -1});
        expected.push_back({2, int32_t(size), -1}); // the last block, empty after a full one
        expected.push_back({3, -1, -1});
        EXPECT_EQ(reporter_->reports, expected);
    }
}

TEST_F(TftpClientTest, WritesFilesEndedByAnEmptyBlockThatNeedsItsOwnAck)
{
    for (const size_t size : {0, 512, 1000, 1024}) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
        reporter_->reports.clear();
        const std::string file = transferPattern(size);
        const std::vector<TftpStep> steps = deviceWrite("f.bin", file);
        ScriptedTftpDevice device(steps);

        EXPECT_TRUE(put(file));
        EXPECT_EQ(device.finish(), expectedDatagrams(steps));

        std::vector<Report> expected{{0, -1, -1}};
        // 1000 bytes give 512 of 1000 and then 1000 of 1000. The empty closing block adds no
        // report, so an empty file goes straight from phase 0 to phase 3.
        for (size_t sent = 0; sent < size;) {
            sent = std::min<size_t>(size, sent + 512);
            expected.push_back({2, int32_t(sent), int32_t(size)});
        }
        expected.push_back({3, -1, -1});
        EXPECT_EQ(reporter_->reports, expected);
    }
}

struct BlockLengthCase
{
    std::vector<size_t> blocks; // data lengths of the DATA blocks the device sends
    bool succeeds;
};

// DATA carries 0 to 512 bytes: a shorter block ends the read, a longer one is
// no block at all and fails the read before anything of it is stored or
// acknowledged.
TEST_F(TftpClientTest, ADataBlockLongerThan512BytesFailsTheReadUnstoredAndUnacknowledged)
{
    const std::vector<BlockLengthCase> cases{
        {{0}, true}, {{1}, true}, {{511}, true}, {{512, 100}, true}, {{513}, false}, {{1036}, false},
    };
    for (const BlockLengthCase& c : cases) {
        SCOPED_TRACE("blocks of " + ::testing::PrintToString(c.blocks) + " bytes");
        reporter_->reports.clear();
        std::vector<TftpStep> steps;
        std::string file;
        // Holds the packet the client should send next: the request at first, then the ACK of the
        // block just sent. For blocks of 512 and 100 bytes the script is RRQ answered by DATA 1,
        // ACK 1 answered by DATA 2, and ACK 2 answered by nothing.
        std::string expected = tftpRrq("f.bin");
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const uint16_t block = uint16_t(i + 1);
            // Takes the bytes that follow what was sent before, so the joined blocks equal one
            // continuous pattern and a block stored at the wrong offset is noticed.
            const std::string data = transferPattern(file.size() + c.blocks[i]).substr(file.size());
            steps.push_back({expected, {{tftpData(block, data)}}});
            file += data;
            expected = tftpAck(block);
        }
        // The last ACK belongs to the script only when the read succeeds. In the failing cases the
        // request must be the only packet on the wire.
        if (c.succeeds)
            steps.push_back({expected, {}});
        ScriptedTftpDevice device(steps);

        // Far more room than any block needs: only the block's own length can fail it.
        std::string content;
        EXPECT_EQ(get(64 * 1024, content), c.succeeds);
        EXPECT_EQ(device.finish(), expectedDatagrams(steps));
        if (c.succeeds) {
            EXPECT_EQ(content, file);
            EXPECT_EQ(reporter_->reports.back(), (Report{3, -1, -1}));
        } else {
            EXPECT_TRUE(content.empty()) << content.size() << " bytes stored";
            EXPECT_EQ(reporter_->reports, (std::vector<Report>{{1, -1, -1}, {4, 2, -1}}));
        }
    }
}

// One scripted exchange with its outcome. The content is what the buffer holds afterwards, even
// for a failed read, and wire spells out by hand every packet the client may send, in order.
struct FaultCase
{
    const char* name;
    std::vector<TftpStep> steps;
    bool write;           // else a read
    size_t size;          // of the file written
    size_t capacity;      // of a read
    bool succeeds;
    std::string content;  // read
    std::vector<std::string> wire;
};

TEST_F(TftpClientTest, DeviceFaults)
{
    // Also serves as the first block of any longer pattern, so it matches DATA 1 of the 1024-byte
    // write below.
    const std::string full = transferPattern(512);
    const std::string file1000 = transferPattern(1000);
    const std::string small = transferPattern(100);
    // In the capacity case 600 bytes take the first block and leave room for 88, so the second
    // block of 512 is refused whole and 512 bytes remain. In the empty datagram case the client
    // repeats its request, and the DATA already queued behind the empty one answers that repeat;
    // this is why the script has a second RRQ step without a reply.
    const std::vector<FaultCase> cases{
        {"an ERROR packet fails a read",
         {{tftpRrq("f.bin"), {{tftpError(1, "File not found")}}}},
         false, 0, 4096, false, "", {tftpRrq("f.bin")}},
        {"a duplicate DATA block fails a read",
         {{tftpRrq("f.bin"), {{tftpData(1, full)}}}, {tftpAck(1), {{tftpData(1, full)}}}},
         false, 0, 4096, false, full, {tftpRrq("f.bin"), tftpAck(1)}},
        {"data beyond the capacity fails a read before it is stored",
         {{tftpRrq("f.bin"), {{tftpData(1, full)}}}, {tftpAck(1), {{tftpData(2, full)}}}},
         false, 0, 600, false, full, {tftpRrq("f.bin"), tftpAck(1)}},
        {"a reply from another port is dropped and not answered",
         {{tftpRrq("f.bin"), {{tftpData(1, small), true}, {tftpData(1, small)}}}, {tftpAck(1), {}}},
         false, 0, 4096, true, small, {tftpRrq("f.bin"), tftpAck(1)}},
        {"an empty datagram counts as no reply; the one behind it is still read",
         {{tftpRrq("f.bin"), {{""}, {tftpData(1, small)}}}, {tftpRrq("f.bin"), {}}, {tftpAck(1), {}}},
         false, 0, 4096, true, small, {tftpRrq("f.bin"), tftpRrq("f.bin"), tftpAck(1)}},
        {"a duplicate ACK fails a write",
         {{tftpWrq("f.bin"), {{tftpAck(0)}}}, {tftpData(1, full.substr(0, 512)), {{tftpAck(0)}}}},
         true, 1024, 0, false, "", {tftpWrq("f.bin"), tftpData(1, full)}},
        {"a re-ACK of the previous block for the empty block fails a write",
         {{tftpWrq("f.bin"), {{tftpAck(0)}}},
          {tftpData(1, file1000.substr(0, 512)), {{tftpAck(1)}}},
          {tftpData(2, file1000.substr(512)), {{tftpAck(2)}}},
          {tftpData(3, ""), {{tftpAck(2)}}}},
         true, 1000, 0, false, "",
         {tftpWrq("f.bin"), tftpData(1, file1000.substr(0, 512)), tftpData(2, file1000.substr(512)), tftpData(3, "")}},
        {"a WRQ answered with an ERROR fails a write",
         {{tftpWrq("f.bin"), {{tftpError(2, "Access violation")}}}},
         true, 1000, 0, false, "", {tftpWrq("f.bin")}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        reporter_->reports.clear();
        ScriptedTftpDevice device(c.steps);
        if (c.write) {
            EXPECT_EQ(put(transferPattern(c.size)), c.succeeds);
        } else {
            std::string content;
            EXPECT_EQ(get(c.capacity, content), c.succeeds);
            EXPECT_EQ(content, c.content);
        }
        EXPECT_EQ(device.finish(), c.wire);
        EXPECT_TRUE(device.otherPortReceived().empty());
        // An assertion that ends the test, because back() on an empty vector is undefined.
        ASSERT_FALSE(reporter_->reports.empty());
        // A failure carries 1 for a write and 2 for a read.
        const Report failure{4, c.write ? 1 : 2, -1};
        const Report last = c.succeeds ? Report{3, -1, -1} : failure;
        EXPECT_EQ(reporter_->reports.back(), last);
    }
}

TEST_F(TftpClientTest, AnAbortEndsTheTransferAtItsNextCheckWithoutAReport)
{
    // Four full blocks, so an abort at the first progress report leaves most of the transfer
    // undone.
    const std::string file = transferPattern(2048);
    // Stays installed for both transfers, so the write is aborted at its own first block too.
    reporter_->onReport = [this](const Report& report) {
        if (report.phase == 2)
            client_->abortTransfer();
    };
    {
        SCOPED_TRACE("read");
        // DATA 2 is offered but must leave no trace: no ACK 2, no second progress report and no
        // phase 4. The enclosing braces destroy this device before the one for the write is built.
        ScriptedTftpDevice device({{tftpRrq("f.bin"), {{tftpData(1, file.substr(0, 512))}}},
                                   {tftpAck(1), {{tftpData(2, file.substr(512, 512))}}}});
        std::string content;
        EXPECT_FALSE(get(4096, content));
        EXPECT_EQ(device.finish(), (std::vector<std::string>{tftpRrq("f.bin"), tftpAck(1)}));
        EXPECT_EQ(reporter_->reports, (std::vector<Report>{{1, -1, -1}, {2, 512, -1}}));
    }
    {
        SCOPED_TRACE("write, after an abort between the transfers, which is forgotten");
        reporter_->reports.clear();
        ScriptedTftpDevice device({{tftpWrq("f.bin"), {{tftpAck(0)}}},
                                   {tftpData(1, file.substr(0, 512)), {{tftpAck(1)}}}});
        // The same client was aborted a moment ago, yet the request and DATA 1 still go out, which
        // shows that the old abort does not carry over. The new one stops it before DATA 2.
        EXPECT_FALSE(put(file));
        EXPECT_EQ(device.finish(), (std::vector<std::string>{tftpWrq("f.bin"), tftpData(1, file.substr(0, 512))}));
        EXPECT_EQ(reporter_->reports, (std::vector<Report>{{0, -1, -1}, {2, 512, 2048}}));
    }
}

// No device runs here. The timeout is in milliseconds and a return of 0 means that nothing came;
// the lower bound catches a return that is too early, the upper one a wait that ignores the
// argument.
TEST_F(TftpClientTest, ReceiveWithoutAReplyWaitsItsTime)
{
    std::array<uint8_t, 16> buffer{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client_->receive(buffer.data(), uint16_t(buffer.size()), 100), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::seconds(1));
}

} // namespace
} // namespace test
} // namespace zarvo
