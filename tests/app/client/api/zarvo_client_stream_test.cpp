// Stream handles through the C API over a session whose tunnel cache holds
// a connection around the in-memory framing pair, against the stream
// responder; the status and connection-type conversions as tables.
#include "app/client/api/zarvo_client_api.h"

#include "app/client/api/zarvo_client_api_singleton.h"
#include "app/client/api/zarvo_client_facade.h"
#include "app/client/api/zarvo_client_stream.h"
#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "comm/streaming/streamsingleton.h"
#include "support/configuration_test_dir.h"
#include "support/in_memory_framing.h"
#include "support/sockets_test_config.h"
#include "support/stream_responder.h"
#include "support/stream_test_support.h"
#include "support/test_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zarvo {
namespace {

// Streams opened through the C API run over a real connection adapter on one end of an in-memory
// pair. The fixture owns both ends, the cache and the responder, and so controls the order in
// which they disappear. Both SetUp and TearDown can run more than once in a test, which some tests
// use to restart the client.
class ZarvoClientStreamTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("disableLocalDiscovery=1\n"); }

    // The framing pair lives on the process-wide io service, which shutdown
    // ends: the pair is made after start-up and gone before shutdown.
    void SetUp() override
    {
        ASSERT_EQ(ZARVO_OK, zarvoStartup(dataDir_.path().c_str()));
        pair_ = InMemoryFraming::createPair();
        session_->setTunnelManager(cache_);
        // The adapter wraps the first end. The second one stays in pair_, so that the fixture can
        // close the far side itself.
        cache_->addConnection("dev1", std::make_shared<FramingConnectionAdapter>(pair_.first, true));
        handle_ = ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(false)->injectSession(session_);
    }

    void TearDown() override
    {
        // What shutdown does first, while the framing still runs.
        ZarvoClientApiSingleton<ZarvoClientStream>::accessInstance(false)->clear();
        // The handles are gone by now, so the cached connection can be dropped next, then the far
        // end is closed, and only then are the pair and the responder released. All of it has to
        // be finished when shutdown ends the io service.
        cache_->removeConnection("dev1");
        // The pair is already empty when a test has ended the connection itself, as the test of a
        // stream left open does.
        if (pair_.second)
            pair_.second->framingClose();
        pair_ = InMemoryFraming::Pair();
        responder_.reset();
        EXPECT_EQ(ZARVO_OK, zarvoShutdown());
        // No stream outlives its handle.
        EXPECT_TRUE(objects_.waitForNone("zarvo::StreamC"));
        // The registry of streams is checked as well as the object count, so a stream that is
        // destroyed but still registered would be noticed.
        EXPECT_EQ(0u, StreamSingleton::accessInstance()->size());
    }

    zarvo_opaque_stream open(const StreamService& service, const char* device)
    {
        // The old responder is destroyed first on purpose. With the next line alone, the new one
        // would be constructed while the old one still existed, and the two would overlap.
        responder_.reset();
        responder_.reset(new ScopedStreamResponder(service));
        zarvo_opaque_stream stream = nullptr;
        EXPECT_EQ(ZARVO_OK, zarvoStreamOpen(&stream, handle_, device));
        return stream;
    }

    // As the first member it is built before the others and destroyed after them, so its count
    // covers the streams of the whole test.
    ScopedObjectCount objects_;
    std::unique_ptr<ScopedStreamResponder> responder_;
    InMemoryFraming::Pair pair_;
    std::shared_ptr<UZarvoTunnelManager> cache_ = std::make_shared<UZarvoTunnelManager>();
    std::shared_ptr<TestSession> session_ = TestSession::create();
    ConfigurationTestDir dataDir_;
    zarvo_opaque_handle handle_ = nullptr;
};

TEST_F(ZarvoClientStreamTest, AUrlOrABareIdOpensAStreamThatReadsWritesAndCloses)
{
    // The second round uses the same cached connection, so it also shows that closing a stream
    // leaves the connection usable for the next one.
    for (const char* device : {"zarvo://dev1/some/path?q=1", "dev1"}) {
        SCOPED_TRACE(device);
        zarvo_opaque_stream stream = open(StreamService::echoing(), device);
        ASSERT_NE(nullptr, stream);
        EXPECT_EQ(ZARVO_OK, zarvoStreamWrite(stream, "hello", 5));
        char* data = nullptr;
        size_t length = 0;
        ASSERT_EQ(ZARVO_OK, zarvoStreamRead(stream, &data, &length));
        // The text is built from the pointer and the length, without relying on a terminating
        // zero.
        EXPECT_EQ("hello", std::string(data, length));
        // This form of read hands out a buffer that the caller has to free. The later read into
        // buffer uses the caller's memory, so nothing is freed there.
        EXPECT_EQ(ZARVO_OK, zarvoFree(data));
        EXPECT_EQ(ZARVO_OK, zarvoStreamWrite(stream, "again", 5));
        char buffer[16];
        ASSERT_EQ(ZARVO_OK, zarvoStreamReadIntoBuf(stream, buffer, sizeof buffer, &length));
        EXPECT_EQ("again", std::string(buffer, length));
        zarvo_connection_type type = ZARVO_CONNECTION_LOCAL;
        EXPECT_EQ(ZARVO_OK, zarvoStreamConnectionType(stream, &type));
        EXPECT_EQ(ZarvoClientStream::toConnectionType(pair_.first->framingType()), type);
        EXPECT_EQ(ZARVO_OK, zarvoStreamClose(stream));
        // A handle is valid until its first successful close. After that, a second close and a
        // write are both refused as an unknown handle.
        EXPECT_EQ(ZARVO_BAD_STREAM_HANDLE, zarvoStreamClose(stream));
        EXPECT_EQ(ZARVO_BAD_STREAM_HANDLE, zarvoStreamWrite(stream, "x", 1));
    }
    zarvo_opaque_stream none = nullptr;
    // Nothing is cached for this host, so the open fails, and the output must stay null.
    EXPECT_EQ(ZARVO_HOST_CONNECT_FAILED, zarvoStreamOpen(&none, handle_, "unknown-host"));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(ZARVO_SESSION_REQUIRED, zarvoStreamOpen(&none, nullptr, "dev1"));
}

TEST_F(ZarvoClientStreamTest, OptionsBySize)
{
    zarvo_opaque_stream stream = open(StreamService::sink(), "dev1");
    // Two widths of the same value are used so that each row's size matches a real object; only
    // the size decides between success and failure.
    const int32_t zero = 0;
    const int64_t wide = 0;
    // An option is accepted only with a four-byte value. A wrong size or a null value gives 23,
    // while an unknown option gives 22. The row with option 3 and size 8 has both faults and gives
    // 22, so the option is checked first.
    const struct
    {
        int option;
        const void* value;
        size_t size;
        zarvo_status status;
    } rows[] = {
        {1, &zero, 4, ZARVO_OK},  {2, &zero, 4, ZARVO_OK},
        {1, &wide, 8, 23},        {2, &wide, 8, 23},
        {1, &zero, 0, 23},        {3, &zero, 4, 22},
        {3, &wide, 8, 22},        {1, nullptr, 4, 23},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.status, zarvoStreamSetOption(stream, static_cast<zarvo_stream_option>(row.option), row.value,
                                                   row.size))
            << row.option << " " << row.size;
    // A receive time-out of 0 makes a read return at once with nothing.
    char* data = nullptr;
    // It starts at 9 so that the 0 expected below must have been written by the read.
    size_t length = 9;
    EXPECT_EQ(ZARVO_OK, zarvoStreamRead(stream, &data, &length));
    EXPECT_EQ(0u, length);
    zarvoFree(data);
    EXPECT_EQ(ZARVO_OK, zarvoStreamClose(stream));
}

TEST_F(ZarvoClientStreamTest, EveryStreamCallGivesThreeBeforeStartUp)
{
    auto stream = reinterpret_cast<zarvo_opaque_stream>(1);
    // The fixture has already started the client, so it is taken down by hand to get the stopped
    // state.
    TearDown();
    char* data = nullptr;
    size_t length = 0;
    char buffer[4];
    zarvo_connection_type type;
    const int32_t zero = 0;
    // The elements of the list are evaluated in order, so the calls run from top to bottom. The
    // made-up handle 1 does no harm because the started state is checked before any handle is
    // looked up.
    const zarvo_status statuses[] = {
        zarvoStreamOpen(&stream, handle_, "dev1"),
        zarvoStreamClose(stream),
        zarvoStreamRead(stream, &data, &length),
        zarvoStreamReadIntoBuf(stream, buffer, sizeof buffer, &length),
        zarvoStreamWrite(stream, "x", 1),
        zarvoStreamConnectionType(stream, &type),
        zarvoStreamSetOption(stream, ZARVO_STREAM_OPTION_RECEIVE_TIMEOUT, &zero, 4),
    };
    for (zarvo_status status : statuses)
        EXPECT_EQ(ZARVO_NOT_STARTED, status);
    // The client is started again with the same session and cache and a new pair, so that the
    // regular TearDown finds the state it expects.
    SetUp();
}

// A session whose close ends its device connection, as a real one does.
class ConnectionEndingSession : public TestSession
{
public:
    explicit ConnectionEndingSession(std::function<void()> endConnection) : endConnection_(std::move(endConnection)) {}
    void close() override
    {
        // The base class closes first, which keeps its count of close calls right, and the
        // connection is ended after that.
        TestSession::close();
        endConnection_();
    }

private:
    // In the test below it captures the fixture, so it may only run while the fixture exists.
    std::function<void()> endConnection_;
};

// Shutdown closes the session (and with it the device connection) before it
// drops the stream handles: a stream still open then never hears its close
// answered, and its release must not wait for the io service that shutdown
// ends next.
TEST_F(ZarvoClientStreamTest, AStreamLeftOpenAtShutdownIsReleased)
{
    // These are the connection steps of TearDown, moved into the session's close. They leave pair_
    // and responder_ empty, so they are meant to run once, which the check for one close call
    // confirms.
    auto ending = std::make_shared<ConnectionEndingSession>([this] {
        cache_->removeConnection("dev1");
        pair_.second->framingClose();
        pair_ = InMemoryFraming::Pair();
        responder_.reset();
    });
    ending->setTunnelManager(cache_);
    // The new handle replaces the one from SetUp, so the stream is opened on the session that ends
    // its connection. The cache is the same one.
    handle_ = ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(false)->injectSession(ending);
    zarvo_opaque_stream stream = open(StreamService::echoing(), "dev1");
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(ZARVO_OK, zarvoStreamWrite(stream, "hello", 5));
    // The stream object has to be counted now; otherwise the wait for none after shutdown would
    // pass without proving anything.
    EXPECT_LT(0, objects_.count("zarvo::StreamC"));

    ASSERT_EQ(ZARVO_OK, zarvoShutdown());
    EXPECT_EQ(1, ending->closeCalls());
    EXPECT_TRUE(objects_.waitForNone("zarvo::StreamC"));
    EXPECT_EQ(0u, StreamSingleton::accessInstance()->size());
}

TEST(ZarvoClientStreamConversionTest, StatusesAndConnectionTypes)
{
    // The index is the stream result and the entry is the API status, so result 1 becomes 18 and
    // result 6 becomes 24.
    const zarvo_status statuses[] = {0, 18, 13, 14, 17, 25, 24};
    for (int error = 0; error < 7; ++error)
        EXPECT_EQ(statuses[error], ZarvoClientStream::convertStreamErrorToZarvoStatus(error)) << error;
    // Here the index is the framing type: 1 becomes 2 and 4 becomes 1. Several framing types share
    // the value 3, which is also the answer for -1, outside the table.
    const int types[] = {3, 2, 0, 2, 1, 0, 4, 3, 3};
    for (int framing = 0; framing < 9; ++framing)
        EXPECT_EQ(types[framing], ZarvoClientStream::toConnectionType(framing)) << framing;
    EXPECT_EQ(3, ZarvoClientStream::toConnectionType(-1));
}

TEST(ZarvoClientStreamConversionDeathTest, AnUnknownStreamResultEndsTheProcess)
{
    // The value 7 is the first one past the table above. The conversion does not return for it but
    // exits with code 1, so it is run in a child process, as a death test does.
    EXPECT_EXIT(ZarvoClientStream::convertStreamErrorToZarvoStatus(7), ::testing::ExitedWithCode(1), "");
}

} // namespace
} // namespace zarvo
