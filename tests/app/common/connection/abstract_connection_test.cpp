// The connection interface: its fresh state and description, and the
// whole-buffer receive and send over a scripted connection.
#include "app/common/connection/abstract_connection.h"
#include "base/log.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zarvo::LogCapture;
using zarvo::LogMask;

// Answers receive and send from scripts and records what was asked.
class ScriptedConnection : public AbstractConnection
{
public:
    // One scripted answer to receive; the count is used only when the status is CONN_OK.
    struct Reply
    {
        // A plain int, so that the death test can also script values that receiveAll does not
        // expect.
        int status;
        unsigned long count;
    };

    status_t getReceiveStatus(int) override { return CONN_OK; }
    // Plays the next reply. Once the script has run out it reports CONN_CLOSED, so a loop that
    // asks too often ends instead of polling forever.
    status_t receive(char* buffer, unsigned long capacity, unsigned long& received, uint16_t*,
                     std::ostream*) override
    {
        // Recorded before the script is looked at, so an ask beyond its end shows up as well.
        asked.push_back(capacity);
        received = 0;
        if (replies.empty())
            return CONN_CLOSED;
        // Copied, because a reference would dangle after pop_front.
        const Reply reply = replies.front();
        replies.pop_front();
        if (reply.status == CONN_OK) {
            // The count is not compared with the capacity, so a script must not deliver more than
            // the caller's buffer holds.
            received = reply.count;
            std::fill(buffer, buffer + reply.count, 'x');
        }
        return static_cast<status_t>(reply.status);
    }
    // Returns the scripted result unchanged: 0 stands for busy, a negative value for failure, and
    // less than length for a partial accept. Without a script everything is accepted.
    int send(const char*, int length, uint16_t*) override
    {
        lengths.push_back(length);
        if (sendResults.empty())
            return length;
        const int result = sendResults.front();
        sendResults.pop_front();
        return result;
    }
    bool close() override
    {
        // Counts the call and then lets the base class do its work, so that isOpen() still turns
        // false.
        ++closes;
        return AbstractConnection::close();
    }
    bool forceClose() override { return true; }
    bool closeRead() override { return true; }
    bool closeWrite() override { return true; }
    bool isClosed() override { return false; }
    bool isWriteable() override { return true; }
    bool sendAndReceive(char*, unsigned long, unsigned long, unsigned long&, unsigned long, unsigned long, int&,
                        int&) override
    {
        return false;
    }

    // The tests fill the two reply queues before a call and read the recorded sizes and the close
    // count after it.
    std::deque<Reply> replies;
    std::vector<unsigned long> asked;
    std::deque<int> sendResults;
    std::vector<int> lengths;
    int closes = 0;
};

// How a pointer prints is left to the implementation, so the expected id is formatted here rather
// than written out.
std::string addressOf(const void* p)
{
    std::ostringstream os;
    os << p;
    return os.str();
}

TEST(AbstractConnection, FreshState)
{
    ScriptedConnection connection;
    EXPECT_EQ("(no error)", connection.getLastError());
    EXPECT_EQ(0u, connection.getTotalSent());
    EXPECT_EQ(0u, connection.getTotalReceived());
    EXPECT_TRUE(connection.isOpen());
    EXPECT_FALSE(connection.isOtherPeerMicroDevice());
    EXPECT_EQ("", connection.customUrl());
    EXPECT_EQ("", connection.microVersion());
    const std::string id = addressOf(&connection);
    EXPECT_EQ(id, connection.id());
    // Without a name the space before the angle bracket is dropped too.
    EXPECT_EQ("[<" + id + ">]", connection.desc());

    connection.setName("(self)->ZarvoServer");
    EXPECT_EQ("[(self)->ZarvoServer <" + id + ">]", connection.desc());
    std::ostringstream os;
    os << connection;
    EXPECT_EQ(connection.desc(), os.str());

    connection.incTotalSent(5);
    connection.incTotalReceived(7);
    connection.setLastError("gone");
    EXPECT_EQ(5u, connection.getTotalSent());
    EXPECT_EQ(7u, connection.getTotalReceived());
    EXPECT_EQ("gone", connection.getLastError());
    EXPECT_TRUE(connection.close());
    EXPECT_FALSE(connection.isOpen());
}

TEST(AbstractConnection, CustomUrlLogsOnlyAtUser1)
{
    zarvo::LogSetting saved(true);
    LogCapture log;
    ScriptedConnection connection;
    zarvo::Log::disableEnum(zarvo::Log::CONNECTION, LogMask::user1, __FILE__, __LINE__);
    connection.customUrl();
    // Both messages checked below begin with this text, so the check has to come before the
    // accesses that log them.
    EXPECT_FALSE(log.contains("Custom url (override) accessed"));

    zarvo::Log::enableEnum(zarvo::Log::CONNECTION, LogMask::user1, __FILE__, __LINE__);
    connection.customUrl();
    EXPECT_TRUE(log.contains("Custom url (override) accessed, but empty"));
    connection.setCustomUrl("http://dd/");
    EXPECT_EQ("http://dd/", connection.customUrl());
    EXPECT_TRUE(log.contains("Custom url (override) accessed: 'http://dd/'"));
}

TEST(AbstractConnection, ReceiveAll)
{
    struct Row
    {
        const char* what;
        unsigned long length;
        // Upper limit of one ask, where 0 means no limit: each ask is the smaller of chunk and
        // what is still missing. With length 20 and chunk 8 the asks are 8, 8 and 4.
        unsigned long chunk;
        std::vector<ScriptedConnection::Reply> replies;
        bool result;
        std::vector<unsigned long> asked;
        int closes;
        const char* line;
    };
    const int OK = AbstractConnection::CONN_OK;
    const int NONE = AbstractConnection::CONN_NONE_AVAIL;
    const int CLOSED = AbstractConnection::CONN_CLOSED;
    const int ERROR = AbstractConnection::CONN_ERROR;
    // The last two rows catch a chunk squeezed into 32 bits: 2^31 would turn negative as a signed
    // int, and 2^32 + 4 would shrink to 4 and ask for 4 bytes instead of 16. In the polling row
    // nothing arrives at first, so the second ask is again for 10.
    const Row rows[] = {
        {"length 0", 0, 5, {}, true, {}, 0, nullptr},
        {"chunk 0 asks for all that is missing", 20, 0, {{OK, 8}, {OK, 12}}, true, {20, 12}, 0, nullptr},
        {"chunk limits each ask", 20, 8, {{OK, 8}, {OK, 8}, {OK, 4}}, true, {8, 8, 4}, 0, nullptr},
        {"none available polls again", 10, 0, {{NONE, 0}, {OK, 10}}, true, {10, 10}, 0, nullptr},
        {"closed after 10 of 20", 20, 0, {{OK, 10}, {CLOSED, 0}}, false, {20, 10}, 1,
         "Receive all failed on connection name: Expected 20, got 10 bytes"},
        {"error", 20, 0, {{ERROR, 0}}, false, {20}, 1, "An error occurred during receive all: (no error)"},
        // A chunk of 2 GiB or more must never ask for more than is left.
        {"chunk of 2^31", 16, 1ul << 31, {{OK, 16}}, true, {16}, 0, nullptr},
        {"chunk of 2^32 + 4", 16, (1ul << 32) + 4, {{OK, 16}}, true, {16}, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        ScriptedConnection connection;
        connection.setName("name");
        connection.replies.assign(row.replies.begin(), row.replies.end());
        // The extra byte keeps the vector non-empty, so data() points to real storage even for
        // length 0.
        std::vector<char> buffer(row.length + 1, 0);
        EXPECT_EQ(row.result, connection.receiveAll(buffer.data(), row.length, row.chunk));
        EXPECT_EQ(row.asked, connection.asked);
        // Both failures, closed early and error, close the connection exactly once; a success
        // leaves it open.
        EXPECT_EQ(row.closes, connection.closes);
        if (row.line) {
            EXPECT_TRUE(log.contains(row.line));
        }
        // A failure is only logged and not stored as the last error, which is why the error row's
        // line itself ends in "(no error)".
        EXPECT_EQ("(no error)", connection.getLastError());
    }
}

TEST(AbstractConnection, SendAll)
{
    struct Row
    {
        const char* what;
        unsigned long length;
        unsigned long chunk;
        // What send returns call by call; once used up, each further piece is accepted whole.
        std::vector<int> results;
        bool result;
        std::vector<int> lengths;
        const char* line;
    };
    // A piece never exceeds 61440 bytes, whatever the chunk: 100000 goes out as 61440 and 38560.
    // Only accepted bytes count as sent, so after 3 of 10 the next piece is 7, and after a busy 0
    // it is 10 again. In the failing row 4 bytes are accepted before the -1, hence "sent 4 bytes".
    const Row rows[] = {
        {"chunk 0 sends pieces of 61440", 100000, 0, {}, true, {61440, 38560}, nullptr},
        {"chunk above 61440 is 61440", 70000, 65536, {}, true, {61440, 8560}, nullptr},
        {"chunk 61440", 61440, 61440, {}, true, {61440}, nullptr},
        {"small chunk", 10, 4, {}, true, {4, 4, 2}, nullptr},
        {"busy adds nothing", 10, 0, {0, 10}, true, {10, 10}, nullptr},
        {"partial accept goes on", 10, 0, {3, 7}, true, {10, 7}, nullptr},
        {"negative stops", 10, 4, {4, -1}, false, {4, 4},
         "Send all failed on connection name: Wanted to send 10, sent 4 bytes"},
        {"length 0", 0, 0, {}, true, {}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        ScriptedConnection connection;
        connection.setName("name");
        connection.sendResults.assign(row.results.begin(), row.results.end());
        const std::vector<char> data(row.length, 'd');
        EXPECT_EQ(row.result, connection.sendAll(data.data(), row.length, row.chunk));
        EXPECT_EQ(row.lengths, connection.lengths);
        // Unlike receiveAll, sendAll does not close the connection, even when it fails.
        EXPECT_EQ(0, connection.closes);
        EXPECT_TRUE(connection.isOpen());
        if (row.line) {
            EXPECT_TRUE(log.contains(row.line));
        }
    }
}

TEST(AbstractConnectionDeathTest, UnexpectedReceiveStatusEndsTheProcess)
{
    // This style starts the test binary afresh for the child instead of continuing from a bare
    // fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int status : {2, 3, 6}) {
        SCOPED_TRACE(status);
        // The pattern is matched against the child's stderr, so the log has to be copied there
        // before receiveAll runs. The child must leave by a normal exit with code 1; death by a
        // signal would not match.
        EXPECT_EXIT(
            {
                zarvo::copyLogToStderr();
                ScriptedConnection connection;
                connection.replies.push_back({status, 0});
                char buffer[4];
                connection.receiveAll(buffer, sizeof buffer, 0);
            },
            ::testing::ExitedWithCode(1),
            "Never here point reached: Unexpected return value from receive: " + std::to_string(status));
    }
}

} // namespace
