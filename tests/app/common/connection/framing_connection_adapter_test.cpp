// The framing connection adapter over a scripted framing: creation from a
// connect record, the status mapping, send results, close and destruction.
#include "app/clientpeer/cp_connectiondata.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "support/scripted_framing.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zarvo {
namespace {

// A record whose framing is the test's.
class ScriptedConnectData : public ClientPeerConnectData
{
public:
    explicit ScriptedConnectData(const boost::shared_ptr<Framing>& framing)
        : ClientPeerConnectData(boost::make_shared<uint32_t>(0)), framing_(framing)
    {
    }
    // Ignores the name and returns the same object on each call, so a test can script and inspect
    // the very framing that the adapter uses. It may be null, which stands for a record that
    // cannot make a framing.
    boost::shared_ptr<Framing> createFraming(const char*) override { return framing_; }

private:
    boost::shared_ptr<Framing> framing_;
};

// The test and the adapter share one framing. Members are destroyed in reverse order, so the
// connection goes first and the framing is still held here while the adapter is torn down.
struct Adapted
{
    boost::shared_ptr<ScriptedFraming> framing = boost::make_shared<ScriptedFraming>("device-link");
    std::shared_ptr<AbstractConnection> connection;

    Adapted()
    {
        // The record lives only as long as this constructor, while the tests go on using the
        // connection afterwards. The adapter must not depend on the record once it is created.
        ScriptedConnectData data(framing);
        // The call itself marks the record as connected to a micro device, and an empty
        // transceiver is enough for that. Without it create() refuses, as the next test shows.
        data.connectedToUDevice(boost::shared_ptr<Transceiver>());
        EXPECT_TRUE(FramingConnectionAdapter::create(connection, data));
    }
};

TEST(FramingConnectionAdapter, CreateFailsWithoutAFramingOrAMicroDevice)
{
    LogCapture log;
    // A real adapter as the starting value shows that a failed create() leaves the caller's
    // pointer alone instead of clearing it.
    const auto previous = std::make_shared<FramingConnectionAdapter>(boost::make_shared<ScriptedFraming>(), false);
    std::shared_ptr<AbstractConnection> out = previous;

    ScriptedConnectData none{boost::shared_ptr<Framing>()};
    // Marked as a micro device so that the missing framing is the only reason left to fail; the
    // absent log line below confirms which check refused.
    none.connectedToUDevice(boost::shared_ptr<Transceiver>());
    EXPECT_FALSE(FramingConnectionAdapter::create(out, none));
    EXPECT_EQ(previous, out);
    EXPECT_FALSE(log.contains("only micro devices supported"));

    // The reverse case: a framing is there, but connectedToUDevice() was not called.
    const auto relayOnly = boost::make_shared<ScriptedFraming>();
    ScriptedConnectData noDevice(relayOnly);
    EXPECT_FALSE(FramingConnectionAdapter::create(out, noDevice));
    EXPECT_EQ(previous, out);
    EXPECT_TRUE(log.contains("only micro devices supported"));
}

TEST(FramingConnectionAdapter, CreateTakesVersionAndUrlFromTheDeviceInfo)
{
    LogSetting saved(true);
    Log::enableEnum(Log::CONNECTION, LogMask::info | LogMask::debug, __FILE__, __LINE__);
    for (bool withUrl : {true, false}) {
        SCOPED_TRACE(withUrl);
        // A fresh capture for each pass, so that a line logged in the first pass cannot satisfy
        // the check of the second.
        LogCapture log;
        const auto framing = boost::make_shared<ScriptedFraming>("device-link");
        ScriptedConnectData data(framing);
        data.connectedToUDevice(boost::shared_ptr<Transceiver>());
        data.deviceInfo()[MicroInfo::microVERSION] = "4.2";
        // In the second pass the key is missing altogether, and customUrl() must then be an empty
        // string.
        if (withUrl)
            data.deviceInfo()[MicroInfo::microURL] = "https://dd.example/x";
        std::shared_ptr<AbstractConnection> out;
        ASSERT_TRUE(FramingConnectionAdapter::create(out, data));
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->isOtherPeerMicroDevice());
        EXPECT_EQ("4.2", out->microVersion());
        EXPECT_EQ("device-link", out->getName());
        EXPECT_EQ(framing, std::static_pointer_cast<FramingConnectionAdapter>(out)->framing());
        if (withUrl) {
            EXPECT_EQ("https://dd.example/x", out->customUrl());
            EXPECT_TRUE(log.contains("Using device custom html dd url 'https://dd.example/x'"));
        } else {
            EXPECT_EQ("", out->customUrl());
            EXPECT_TRUE(log.contains("No custom url override from device"));
        }
    }
}

TEST(FramingConnectionAdapter, MapsFramingResultsToStatuses)
{
    // Indexed by the framing result as a number: 0 is OK, 2 is none available, 6 is closed, and
    // the others up to 9 are errors. The table must keep as many entries as the loop below has
    // passes, or the loop reads past its end.
    const AbstractConnection::status_t expected[] = {
        AbstractConnection::CONN_OK,    AbstractConnection::CONN_ERROR,  AbstractConnection::CONN_NONE_AVAIL,
        AbstractConnection::CONN_ERROR, AbstractConnection::CONN_ERROR,  AbstractConnection::CONN_ERROR,
        AbstractConnection::CONN_CLOSED, AbstractConnection::CONN_ERROR, AbstractConnection::CONN_ERROR,
        AbstractConnection::CONN_ERROR};
    for (int result = 0; result < 10; ++result)
        EXPECT_EQ(expected[result], FramingConnectionAdapter::toStatus(result)) << result;

    // The latest transport error is what getReceiveStatus reports.
    Adapted adapted;
    // Nothing has been delivered yet, so without the transport error the status would be
    // CONN_NONE_AVAIL.
    for (Framing::result_t latest : {Framing::RECV_FAIL, Framing::SEND_BUSY, Framing::INV_OP}) {
        adapted.framing->setLatestTrResult(latest);
        EXPECT_EQ(AbstractConnection::CONN_ERROR, adapted.connection->getReceiveStatus(0)) << latest;
    }
    // Once the latest result is OK again, waiting data gives CONN_OK: earlier errors do not stick
    // to the adapter.
    adapted.framing->setLatestTrResult(Framing::OK);
    adapted.framing->deliver({1});
    EXPECT_EQ(AbstractConnection::CONN_OK, adapted.connection->getReceiveStatus(0));
}

TEST(FramingConnectionAdapter, ReceiveNeverBlocks)
{
    Adapted adapted;
    char buffer[8];
    // Starts at a value other than 0, so the 0 checked below must have been written by receive()
    // although it had no data.
    unsigned long received = 99;
    uint16_t tag = 7;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(AbstractConnection::CONN_NONE_AVAIL, adapted.connection->receive(buffer, 8, received, &tag, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
    EXPECT_EQ(0u, received);

    // Five bytes under one tag, read with room for 3 and then for 8: the first read returns "abc"
    // and the second the remaining "de". A short buffer must not lose the rest.
    adapted.framing->deliver({'a', 'b', 'c', 'd', 'e'}, 0xF001);
    EXPECT_EQ(AbstractConnection::CONN_OK, adapted.connection->receive(buffer, 3, received, &tag, nullptr));
    EXPECT_EQ(3u, received);
    EXPECT_EQ(0xF001, tag);
    EXPECT_EQ("abc", std::string(buffer, 3));
    // The tag pointer is optional; here the caller does not ask for it.
    EXPECT_EQ(AbstractConnection::CONN_OK, adapted.connection->receive(buffer, 8, received, nullptr, nullptr));
    EXPECT_EQ("de", std::string(buffer, received));

    // Closed only after all data was read, so both calls report the close and not leftover bytes.
    adapted.framing->markClosed();
    EXPECT_EQ(AbstractConnection::CONN_CLOSED, adapted.connection->receive(buffer, 8, received, nullptr, nullptr));
    EXPECT_EQ(AbstractConnection::CONN_CLOSED, adapted.connection->getReceiveStatus(0));
}

TEST(FramingConnectionAdapter, ReceiveStatusWaitsWholeMilliseconds)
{
    Adapted adapted;
    struct Row
    {
        int waitUs;
        int atLeastMs;
        int belowMs;
    };
    // The argument is in microseconds. 999 is less than one millisecond, so returning at once is
    // allowed; 250000 is 250 ms, with 10 ms of slack below. The upper limits are wide to allow for
    // a loaded machine.
    for (const Row& row : {Row{999, 0, 150}, Row{250000, 240, 1000}}) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(AbstractConnection::CONN_NONE_AVAIL, adapted.connection->getReceiveStatus(row.waitUs));
        // The cast drops fractions, so 249.9 ms counts as 249.
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
        EXPECT_GE(ms, row.atLeastMs) << row.waitUs;
        EXPECT_LT(ms, row.belowMs) << row.waitUs;
    }
}

TEST(FramingConnectionAdapter, SendResults)
{
    struct Row
    {
        Framing::result_t framingResult;
        int result;
        const char* line;
    };
    // send() returns the byte count on success, 0 when the framing is busy and -1 when it is
    // closed or fails, so a caller can tell busy from broken. A null line means that the log is
    // not checked, not that it must be empty.
    const Row rows[] = {
        {Framing::OK, 5, nullptr},
        {Framing::SEND_BUSY, 0, nullptr},
        {Framing::CLOSED, -1, "Framing was closed prior to sending [device-link <"},
        {Framing::SEND_FAIL, -1, "A framing error occurred when sending, ok was 5"},
        {Framing::INV_OP, -1, "A framing error occurred when sending, ok was 8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.framingResult);
        LogCapture log;
        Adapted adapted;
        adapted.framing->scriptSendResults({row.framingResult});
        uint16_t tag = 0xF002;
        EXPECT_EQ(row.result, adapted.connection->send("hello", 5, &tag));
        // The framing records the attempt whatever result was scripted. Exactly one entry shows
        // that the adapter hands the data over once and does not retry by itself, not even when
        // busy.
        const std::vector<ScriptedFraming::Sent> sent = adapted.framing->sent();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}), sent[0].data);
        EXPECT_EQ(0xF002, sent[0].tag);
        EXPECT_FALSE(sent[0].internal);
        EXPECT_EQ(0u, sent[0].payloads);
        if (row.line) {
            EXPECT_TRUE(log.contains(row.line));
        }
    }
    // Without a tag pointer the framing receives tag 0.
    Adapted untagged;
    EXPECT_EQ(2, untagged.connection->send("hi", 2, nullptr));
    EXPECT_EQ(0, untagged.framing->sent().at(0).tag);
}

TEST(FramingConnectionAdapter, CloseAndDestruction)
{
    Adapted adapted;
    // closeRead() reports success but closes nothing: the connection stays open and writeable.
    EXPECT_TRUE(adapted.connection->closeRead());
    EXPECT_TRUE(adapted.connection->isOpen());
    EXPECT_TRUE(adapted.connection->isWriteable());
    EXPECT_FALSE(adapted.connection->isClosed());

    EXPECT_TRUE(adapted.connection->close());
    // A second close succeeds as well, and it is passed on to the framing, hence the 2 calls
    // counted below.
    EXPECT_TRUE(adapted.connection->close());
    // The qualified name bypasses virtual dispatch and asks the base class's own isOpen(), which
    // must agree with the adapter's answer after a close.
    EXPECT_FALSE(adapted.connection->AbstractConnection::isOpen());
    EXPECT_FALSE(adapted.connection->isOpen());
    EXPECT_TRUE(adapted.connection->isClosed());
    EXPECT_FALSE(adapted.connection->isWriteable());
    EXPECT_EQ(2, adapted.framing->closeCalls());

    Adapted dropped;
    EXPECT_EQ(0, dropped.framing->closeCalls());
    // This was the last reference, so the adapter is destroyed here and closes its framing once,
    // from 0 calls to 1. The framing survives because the struct still holds it.
    dropped.connection.reset();
    EXPECT_EQ(1, dropped.framing->closeCalls());
    EXPECT_TRUE(dropped.framing->isClosed());
}

TEST(FramingConnectionAdapterDeathTest, SendAndReceiveEndsTheProcess)
{
    // The threadsafe style runs the test binary anew for the child instead of only forking, which
    // matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process. The pattern is matched against the child's stderr, so
    // the log has to be copied there before the call that ends the process with code 1.
    EXPECT_EXIT(
        {
            copyLogToStderr();
            Adapted adapted;
            char buffer[4];
            unsigned long received = 0;
            int code = 0;
            int exception = 0;
            adapted.connection->sendAndReceive(buffer, 4, 0, received, 10, 10, code, exception);
        },
        ::testing::ExitedWithCode(1), "Never here point reached: framing\\(\\) always used");
}

} // namespace
} // namespace zarvo
