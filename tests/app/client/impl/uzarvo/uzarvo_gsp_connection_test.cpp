// The device connection wrapper over a scripted framing: every framing result
// mapped to event code, application exception and log line; the early
// failures that leave the caller's values alone; the connection types; and
// the close on release.
#include "app/client/impl/uzarvo/uzarvo_gsp_connection.h"

#include "support/bare_connection.h"
#include "support/log_capture.h"
#include "support/scripted_device_connection.h"
#include "support/sockets_test_config.h"
#include "util/event.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace zarvo {
namespace {

// Both start values are negative and differ from each other, so a check can tell a code the
// wrapper left alone from one it wrote. The exception numbers the wrapper does write in the table
// below are 258, -2 and -1, so -9 can't be mistaken for one of them.
const int untouchedEvent = -7;
const int untouchedException = -9;

// The framing must be declared before the wrapper, since members are initialised in declaration
// order and the wrapper is built around it. Each test gets a new fixture, so scripted exchanges,
// recorded requests and close counts start afresh.
class UZarvoGspConnectionTest : public ::testing::Test
{
protected:
    // Runs once, before the first fixture and its log capture exist. The tests match log text, so
    // logging has to be configured by then.
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("logSetting=*.all\n"); }

    boost::shared_ptr<ScriptedFraming> framing_ = boost::make_shared<ScriptedFraming>();
    std::shared_ptr<UZarvoGspConnection> wrapper_ = scriptedDeviceConnection(framing_);
    LogCapture log_;
};

// One scripted framing result together with what the caller must see afterwards. For an answered
// row, the reply is also the content expected in the caller's buffer.
struct ResultCase
{
    const char* name;
    // Has to accept a plain number as well as the named results, because the last row passes 42.
    Framing::result_t result;
    std::vector<uint8_t> reply;
    bool answered;
    int event;
    // Stays at the start value where the wrapper must not write it, and is -1 where the device
    // reported an exception whose number couldn't be read.
    int appException;
    // A fragment is enough: the rows for exceptions of 1 to 3 bytes give only part of the line
    // that the 0-byte row gives at greater length.
    const char* logLine;
};

TEST_F(UZarvoGspConnectionTest, MapsEveryFramingResult)
{
    // An exception number is the first four reply bytes, highest first: {0, 0, 1, 2} is 1 * 256 +
    // 2 = 258. {0xff, 0xff, 0xff, 0xfe, 9} is logged unsigned as 4294967294 but reaches the
    // caller's int as -2, and the fifth byte is ignored. With fewer than four bytes there is no
    // number, so the event becomes a transmission problem and the exception -1. A result without a
    // name of its own in the log, such as 42, is reported by its number.
    const std::vector<ResultCase> cases = {
        {"ok", Framing::OK, {0, 0, 0, 42}, true, Event::OK, untouchedException,
         "Framing send/recv successfully completed (received 4 bytes)"},
        {"exception 258", Framing::EXCEPTION, {0, 0, 1, 2}, false, Event::UZARVO_APPLICATION_EXCEPTION, 258,
         "Device sent application exception 258"},
        {"exception beyond int", Framing::EXCEPTION, {0xff, 0xff, 0xff, 0xfe, 9}, false,
         Event::UZARVO_APPLICATION_EXCEPTION, -2, "Device sent application exception 4294967294"},
        {"exception 0 bytes", Framing::EXCEPTION, {}, false, Event::DATA_TRANSMISSION_PROBLEM, -1,
         "Device sent exception but it could not be read from buffer - considering this a non-application problem"},
        {"exception 1 byte", Framing::EXCEPTION, {4}, false, Event::DATA_TRANSMISSION_PROBLEM, -1,
         "could not be read from buffer"},
        {"exception 2 bytes", Framing::EXCEPTION, {0, 4}, false, Event::DATA_TRANSMISSION_PROBLEM, -1,
         "could not be read from buffer"},
        {"exception 3 bytes", Framing::EXCEPTION, {0, 0, 4}, false, Event::DATA_TRANSMISSION_PROBLEM, -1,
         "could not be read from buffer"},
        {"none available", Framing::NONE_AVAIL, {}, false, Event::DATA_TRANSMISSION_PROBLEM, untouchedException,
         "Framing send/recv error: NONE_AVAIL"},
        {"receive failure", Framing::RECV_FAIL, {}, false, Event::QUERY_RESPONSE_RECV_FAILURE, untouchedException,
         "Framing send/recv error: RECV_FAIL"},
        {"send busy", Framing::SEND_BUSY, {}, false, Event::DATA_TRANSMISSION_PROBLEM, untouchedException,
         "An error occurred when communicating with Zarvo device, status = 4"},
        {"send failure", Framing::SEND_FAIL, {}, false, Event::QUERY_SEND_FAILURE, untouchedException,
         "Framing send/recv error: SEND_FAIL"},
        {"closed", Framing::CLOSED, {}, false, Event::DATA_TRANSMISSION_PROBLEM, untouchedException,
         "Framing send/recv error: CLOSED"},
        {"error", Framing::ERR, {}, false, Event::DATA_TRANSMISSION_PROBLEM, untouchedException,
         "Framing send/recv error: ERR"},
        {"invalid operation", Framing::INV_OP, {}, false, Event::DATA_TRANSMISSION_PROBLEM, untouchedException,
         "Framing send/recv error: INV_OP"},
        {"unknown result", 42, {}, false, Event::DATA_TRANSMISSION_PROBLEM, untouchedException,
         "An error occurred when communicating with Zarvo device, status = 42"},
    };
    // The rows share one framing and one wrapper, so a failed exchange must not spoil the next
    // one, and the recorded requests add up for the checks after the loop.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Without this, a line from an earlier row could satisfy the check. Several rows in
        // succession expect the same fragment.
        log_.clear();
        framing_->scriptExchanges({{row.result, row.reply}});
        // The same buffer carries the request out and the reply back. Its capacity of 64 and the
        // request length of 5 are passed separately.
        uint8_t buffer[64] = {0, 0, 0, 2, 7};
        // No row has a reply of 99 bytes, so the answered row passes only if the wrapper sets the
        // count itself.
        size_t received = 99;
        int event = untouchedEvent;
        int appException = untouchedException;
        EXPECT_EQ(row.answered, wrapper_->sendAndReceive(buffer, sizeof buffer, 5, received, 800, 300, event,
                                                         appException));
        EXPECT_EQ(row.event, event);
        EXPECT_EQ(row.appException, appException);
        EXPECT_TRUE(log_.contains(row.logLine));
        // Buffer and count are compared on success only; after a failure the test expects nothing
        // of them.
        if (row.answered) {
            EXPECT_EQ(row.reply, std::vector<uint8_t>(buffer, buffer + received));
        }
    }
    const auto requests = framing_->requests();
    // One request per row means that no result, not even a busy sender, led to a second attempt.
    // The assertion also guards the indexing below.
    ASSERT_EQ(cases.size(), requests.size());
    // Only the five request bytes reach the framing, not the whole 64-byte buffer.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 2, 7}), requests[0].data);
    // The two timeouts differ, so passing them on in the wrong order would show here and in the
    // next check.
    EXPECT_EQ(800, requests[0].msecWait);
    EXPECT_EQ(300, requests[0].msecXmit);
}

TEST_F(UZarvoGspConnectionTest, ConnectionWithoutFramingFailsAtOnceLeavingCodes)
{
    // The wrapper finds no framing behind this connection, so it has nothing to send through and
    // returns before it writes either code.
    UZarvoGspConnection bare(std::make_shared<BareConnection>());
    uint8_t buffer[8] = {};
    size_t received = 0;
    int event = untouchedEvent;
    int appException = untouchedException;
    EXPECT_FALSE(bare.sendAndReceive(buffer, sizeof buffer, 4, received, 100, 100, event, appException));
    EXPECT_EQ(untouchedEvent, event);
    EXPECT_EQ(untouchedException, appException);
    EXPECT_TRUE(log_.contains("Framing pointer not available"));
    // The type is derived from the framing's transport, so without a framing it can only be
    // unknown.
    EXPECT_EQ(ConnectionType::Unknown, bare.connectionType());
}

TEST_F(UZarvoGspConnectionTest, ReportsTheFramingsTransportAsConnectionType)
{
    // The transports are held as plain ints so that 0 and 3 can be listed by number next to the
    // named ones. Both relay kinds and 3 count as TCP, while 0 and the missing transceiver count
    // as unknown.
    const std::vector<std::pair<int, ConnectionType>> cases = {
        {0, ConnectionType::Unknown},
        {Framing::FB_RELAY, ConnectionType::TCP},
        {Framing::MICRO_LOCAL, ConnectionType::LocalLegacy},
        {3, ConnectionType::TCP},
        {Framing::UDP_P2P, ConnectionType::P2P},
        {Framing::UDP_LOCAL, ConnectionType::LocalConnection},
        {Framing::FB_MICRO_RELAY, ConnectionType::TCP},
        {Framing::NO_TRANSCEIVER, ConnectionType::Unknown},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.first);
        // The transport is given to the framing's constructor, so each row needs its own framing
        // and wrapper.
        const auto framing = boost::make_shared<ScriptedFraming>("typed", static_cast<Framing::connect_t>(row.first));
        EXPECT_EQ(row.second, scriptedDeviceConnection(framing)->connectionType());
    }
}

TEST(ConnectionTypeTest, PrintsItsTexts)
{
    std::ostringstream out;
    // Goes one past the last type that has a text. Types 0 to 6 print seven texts and 7 prints
    // nothing, which leaves the two bars at the end. The expected string also pins the numeric
    // order of the types.
    for (int type = 0; type <= 7; ++type)
        out << static_cast<ConnectionType>(type) << "|";
    EXPECT_EQ("P2P|TCP|HTTP|LocalLegacy|LocalConnection|Framing|Unknown||", out.str());
}

TEST_F(UZarvoGspConnectionTest, ForwardsDeviceFactsToTheConnection)
{
    wrapper_->setCustomUrl("http://drivers.example/dd.zip");
    wrapper_->setMicroVersion("hw-3.1");
    // Read back from the wrapped connection, which shows that the wrapper passes the value on
    // instead of keeping it to itself.
    EXPECT_EQ("http://drivers.example/dd.zip", wrapper_->getConnection()->customUrl());
    EXPECT_EQ("hw-3.1", wrapper_->getConnection()->microVersion());
    EXPECT_EQ("hw-3.1", wrapper_->microVersion());
    EXPECT_TRUE(wrapper_->isOpen());
    // Closing through the wrapper must reach the framing, which is why the framing is asked as
    // well.
    wrapper_->close();
    EXPECT_FALSE(wrapper_->isOpen());
    EXPECT_TRUE(framing_->isClosed());
}

TEST_F(UZarvoGspConnectionTest, ReleasingTheLastReferenceClosesAnOpenConnection)
{
    // This reference keeps the wrapped connection alive beyond the wrapper. The close seen below
    // therefore comes from releasing the wrapper and not from destroying the connection.
    const std::shared_ptr<AbstractConnection> connection = wrapper_->getConnection();
    wrapper_.reset();
    EXPECT_FALSE(connection->isOpen());
    // Exactly one close: the release must not close the framing a second time.
    EXPECT_EQ(1, framing_->closeCalls());
}

TEST_F(UZarvoGspConnectionTest, ReleasingAClosedConnectionClosesNothing)
{
    const std::shared_ptr<AbstractConnection> connection = wrapper_->getConnection();
    connection->close();
    // Counted after the explicit close, so the test needs no assumption about how many calls that
    // close makes. Only a further call during the release would change the number.
    const int closesBefore = framing_->closeCalls();
    wrapper_.reset();
    EXPECT_EQ(closesBefore, framing_->closeCalls());
}

// A framing that settles while the wrapper waits is used: the wrapper
// wakes on the change, whether it came before or during its wait (a missed
// wake-up would end the wait after 12.5 s, without an exchange).
TEST_F(UZarvoGspConnectionTest, FramingSettlingDuringTheWaitIsUsed)
{
    framing_->setSettled(false);
    framing_->scriptExchanges({{Framing::OK, {0, 0, 0, 1}}});
    // Nothing orders this thread against the call below, so the framing may settle before or
    // during the wait, and the expectations hold for both.
    std::thread settler([this] { framing_->setSettled(true); });
    uint8_t buffer[8] = {0, 0, 0, 2};
    size_t received = 0;
    int event = untouchedEvent;
    int appException = untouchedException;
    EXPECT_TRUE(wrapper_->sendAndReceive(buffer, sizeof buffer, 4, received, 100, 100, event, appException));
    // Joined before the checks, and no assertion that could leave the test comes before it:
    // destroying a thread that is still joinable ends the process.
    settler.join();
    EXPECT_EQ(Event::OK, event);
    EXPECT_EQ(1u, framing_->requests().size());
    EXPECT_TRUE(log_.contains("Framing is ready, continuing"));
}

} // namespace
} // namespace zarvo
