// Tunnel handles through the C API, on a logged-in test session whose tunnel
// cache holds a device connection: opening on a trimmed device text or URL,
// the handle sequence, the information selectors as a table, close and
// shutdown.
#include "app/client/api/zarvo_client_api.h"

#include "app/client/api/zarvo_client_api_singleton.h"
#include "app/client/api/zarvo_client_facade.h"
#include "app/client/api/zarvo_client_tunnel.h"
#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "support/configuration_test_dir.h"
#include "support/scripted_framing.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"
#include "support/threads_test_util.h"
#include "util/event.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {
namespace {

using boost::asio::ip::tcp;

// A blocking connect on its own io context shows whether something listens on loopback,
// independently of the client's io service. The socket is closed again on return.
bool acceptsConnections(uint16_t port)
{
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
    return !error;
}

// A port that nothing listens on at the moment.
uint16_t freePort()
{
    // Port 0 lets the system choose. The acceptor is closed when the function returns, which
    // leaves the number free for the tunnel that is opened next.
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// zarvoTunnelInfo as a C caller calls it: the selector is any int, also one
// that the enumeration does not name.
zarvo_status infoFromC(zarvo_opaque_tunnel tunnel, int selector, size_t size, void* buffer)
{
    using FromC = zarvo_status (*)(zarvo_opaque_tunnel, int, size_t, void*);
    return reinterpret_cast<FromC>(&zarvoTunnelInfo)(tunnel, selector, size, buffer);
}

// Handles are opaque pointers; as numbers they can be compared and checked for following one
// another.
uintptr_t value(zarvo_opaque_tunnel tunnel) { return reinterpret_cast<uintptr_t>(tunnel); }

// The device connection is scripted and cached as "dev1", so a tunnel can get to its listening
// state without a device. Tests work on real loopback ports, while anything that would lead to a
// new connection is caught and noted in connects_.
class ZarvoClientTunnelTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("disableLocalDiscovery=1\n"); }

    void SetUp() override
    {
        ASSERT_EQ(ZARVO_OK, zarvoStartup(dataDir_.path().c_str()));
        // Opening a tunnel requires a logged-in session; the table of open failures switches this
        // off to show it.
        session_->setLoggedIn(true);
        session_->setTunnelManager(cache_);
        cache_->addConnection("dev1", std::make_shared<FramingConnectionAdapter>(framing_, true));
        handle_ = ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(false)->injectSession(session_);
    }

    void TearDown() override { EXPECT_EQ(ZARVO_OK, zarvoShutdown()); }

    // A tunnel to dev1 that listens, on the given port (0: any).
    zarvo_opaque_tunnel openListening(const char* device = "dev1", int port = 0)
    {
        zarvo_opaque_tunnel tunnel = nullptr;
        EXPECT_EQ(ZARVO_OK, zarvoTunnelOpenTcp(&tunnel, handle_, port, device, "localhost", 22));
        // Opening returns before the port is bound, so callers of this helper can rely on the port
        // only after this wait. The state is ZARVO_TUNNEL_LOCAL because the scripted framing is of
        // the UDP_LOCAL kind.
        EXPECT_TRUE(test::waitUntil([&] { return state(tunnel) == ZARVO_TUNNEL_LOCAL; })) << state(tunnel);
        return tunnel;
    }

    int32_t state(zarvo_opaque_tunnel tunnel)
    {
        // The odd start value makes it visible in the failure text when the call wrote nothing.
        int32_t result = 99;
        EXPECT_EQ(ZARVO_OK, zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_STATE, sizeof result, &result));
        return result;
    }

    // Connects that a tunnel starts for a host it finds no connection to.
    std::vector<std::string> connects() const
    {
        // A copy is returned under the lock, so the caller can look at it while connects are still
        // being noted.
        std::lock_guard<std::mutex> lock(mutex_);
        return connects_;
    }

    // It is mutable so that the const method connects() can lock it. The mutex and the list are
    // declared before cache_, whose connect function uses them, and are therefore destroyed after
    // it.
    mutable std::mutex mutex_;
    std::vector<std::string> connects_;
    boost::shared_ptr<ScriptedFraming> framing_ = boost::make_shared<ScriptedFraming>("dev1", Framing::UDP_LOCAL);
    // The manager is given a factory that yields a connect function for a session. That function
    // notes the host and fails with NOT_LOGGED_IN, so a tunnel that misses the cached connection
    // leaves a trace and never reaches the network.
    std::shared_ptr<UZarvoTunnelManager> cache_ =
        std::make_shared<UZarvoTunnelManager>([this](const std::shared_ptr<SessionInterface>&) {
            return [this](std::shared_ptr<::AbstractConnection>&, const std::string& host, int& error) {
                std::lock_guard<std::mutex> lock(mutex_);
                connects_.push_back(host);
                error = Event::NOT_LOGGED_IN;
                return false;
            };
        });
    std::shared_ptr<TestSession> session_ = TestSession::create();
    ConfigurationTestDir dataDir_;
    zarvo_opaque_handle handle_ = nullptr;
};

TEST_F(ZarvoClientTunnelTest, ATrimmedDeviceTextOrUrlOpensATunnelThatClosesOnce)
{
    // Spaces, tabs and line ends around the text are dropped, and a URL is reduced to its host, so
    // all three forms mean "dev1".
    for (const char* device : {" dev1\n", "\tzarvo://dev1/some/path?q=1 \r\n", "dev1"}) {
        SCOPED_TRACE(device);
        const uint16_t port = freePort();
        const zarvo_opaque_tunnel tunnel = openListening(device, port);
        // The port is a two-byte value, unlike the other selectors, which give four bytes.
        uint16_t bound = 0;
        EXPECT_EQ(ZARVO_OK, zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_PORT, sizeof bound, &bound));
        EXPECT_EQ(port, bound);
        EXPECT_EQ(ZARVO_OK, zarvoTunnelClose(tunnel));
        // There is no wait here: the port has to be released by the time close returns.
        EXPECT_FALSE(acceptsConnections(port));
        EXPECT_EQ(ZARVO_BAD_TUNNEL_HANDLE, zarvoTunnelClose(tunnel));
        int32_t version = 0;
        EXPECT_EQ(ZARVO_BAD_TUNNEL_HANDLE, zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_VERSION, 4, &version));
    }
    // An empty list shows that each text led to the cached connection; a text left untrimmed would
    // have appeared here as an unknown host.
    EXPECT_TRUE(connects().empty());
}

TEST_F(ZarvoClientTunnelTest, HandlesFollowOneAnotherAndAreNotIssuedAgain)
{
    // The default port 0 gives each tunnel a port of its own, so several can listen for the same
    // device at once.
    const zarvo_opaque_tunnel first = openListening();
    const zarvo_opaque_tunnel second = openListening();
    EXPECT_EQ(value(first) + 1, value(second));
    EXPECT_EQ(ZARVO_OK, zarvoTunnelClose(second));
    // The most recent handle has just been closed, which is when reuse would be most likely. If
    // the first was n, this one has to be n + 2 and not n + 1 again.
    const zarvo_opaque_tunnel third = openListening();
    EXPECT_EQ(value(second) + 1, value(third));
}

TEST_F(ZarvoClientTunnelTest, OpenFailuresWriteNoHandle)
{
    // A non-zero marker reveals any write to the output, including a write of null.
    const auto marker = reinterpret_cast<zarvo_opaque_tunnel>(0x5a5a);
    // The port is an int and has to be checked before it is narrowed to 16 bits. Otherwise 65536 +
    // 22 would turn into port 22, 65536 into 0, which means any port, and -1 into 65535.
    const struct
    {
        const char* name;
        zarvo_opaque_handle session;
        int localPort;
        bool loggedIn;
        zarvo_status status;
    } rows[] = {
        {"not logged in", handle_, 0, false, ZARVO_FAILED},
        {"unknown session", reinterpret_cast<zarvo_opaque_handle>(value(marker)), 0, true, ZARVO_SESSION_REQUIRED},
        {"negative port", handle_, -1, true, ZARVO_ILLEGAL_PARAMETER},
        {"port above 65535", handle_, 65536, true, ZARVO_ILLEGAL_PARAMETER},
        {"port far above", handle_, 65536 + 22, true, ZARVO_ILLEGAL_PARAMETER},
    };
    for (const auto& row : rows) {
        // It is set for each row because the first row logs the session out, and the later ones
        // must fail for their own reason.
        session_->setLoggedIn(row.loggedIn);
        zarvo_opaque_tunnel tunnel = marker;
        EXPECT_EQ(row.status, zarvoTunnelOpenTcp(&tunnel, row.session, row.localPort, "dev1", nullptr, 22))
            << row.name;
        EXPECT_EQ(marker, tunnel) << row.name;
    }
    // The failures come before any attempt to connect.
    EXPECT_TRUE(connects().empty());
}

// Opening returns before the port is bound: a port in use shows only in the
// tunnel's state and last error.
TEST_F(ZarvoClientTunnelTest, APortInUseStillGivesAHandleAndShowsInTheState)
{
    boost::asio::io_context io;
    // The acceptor lives until the end of the test, so the port stays taken while the tunnel tries
    // to bind it.
    tcp::acceptor taken(io, tcp::endpoint(tcp::v4(), 0));
    const uint16_t port = taken.local_endpoint().port();
    zarvo_opaque_tunnel tunnel = nullptr;
    ASSERT_EQ(ZARVO_OK, zarvoTunnelOpenTcp(&tunnel, handle_, port, "dev1", nullptr, 22));
    EXPECT_TRUE(test::waitUntil([&] { return state(tunnel) == ZARVO_TUNNEL_CLOSED; })) << state(tunnel);
    int32_t lastError = 0;
    EXPECT_EQ(ZARVO_OK, zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_LAST_ERROR, sizeof lastError, &lastError));
    EXPECT_EQ(Event::PORT_ALREADY_IN_USE, lastError);
    // A tunnel that failed to bind still has a valid handle, and the caller has to close it like
    // any other.
    EXPECT_EQ(ZARVO_OK, zarvoTunnelClose(tunnel));
}

TEST_F(ZarvoClientTunnelTest, OnlyExactlyLocalhostBecomesTheLoopbackAddress)
{
    EXPECT_STREQ("127.0.0.1", ZarvoClientTunnel::mapRemoteHost("localhost"));
    // Other spellings pass through unchanged: different case, a trailing space, a longer name, an
    // empty text and another loopback address.
    for (const char* other : {"LocalHost", "localhost ", "localhost.localdomain", "", "127.0.0.2"})
        EXPECT_STREQ(other, ZarvoClientTunnel::mapRemoteHost(other));
    // Null is passed on as null, since a tunnel may be opened without a remote host, as other
    // tests here do.
    EXPECT_EQ(nullptr, ZarvoClientTunnel::mapRemoteHost(nullptr));
}

// Every selector with every buffer size: the status, the bytes written at
// the start, and the zeroed rest; bytes not to be touched keep their fill.
TEST_F(ZarvoClientTunnelTest, InformationBySelectorAndBufferSize)
{
    const uint16_t port = freePort();
    const zarvo_opaque_tunnel tunnel = openListening("dev1", port);
    int32_t lastError = 0;
    ASSERT_EQ(ZARVO_OK, zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_LAST_ERROR, sizeof lastError, &lastError));
    // The entries stand in the order of selectors 0 to 2. The last error is read through the API
    // beforehand, so for it the table checks the buffer handling and not the value itself.
    const int32_t values32[] = {1, ZARVO_TUNNEL_LOCAL, lastError};
    // The fill is neither zero nor part of an expected padding, so cleared bytes can be told from
    // untouched ones.
    const uint8_t fill = 0xA5;

    // The known selectors are 0 to 3; -1 and 4 are the nearest values outside on each side.
    for (int selector = -1; selector <= 4; ++selector) {
        std::vector<uint8_t> expectedValue;
        if (selector >= 0 && selector <= 2) {
            expectedValue.resize(4);
            std::memcpy(expectedValue.data(), &values32[selector], 4);
        } else if (selector == 3) {
            expectedValue.resize(2);
            std::memcpy(expectedValue.data(), &port, 2);
        }
        for (size_t size : {0, 1, 2, 3, 4, 8}) {
            SCOPED_TRACE("selector " + std::to_string(selector) + ", size " + std::to_string(size));
            std::array<uint8_t, 8> buffer;
            buffer.fill(fill);
            const zarvo_status status = infoFromC(tunnel, selector, size, buffer.data());
            std::array<uint8_t, 8> expected;
            expected.fill(fill);
            zarvo_status expectedStatus = ZARVO_OK;
            // Size 0 is a success that writes nothing, while a size that is too small for the
            // value is refused and leaves the buffer alone. Selector 3 therefore fails with size 1
            // and works from 2 on, and the others need at least 4.
            if (expectedValue.empty() || (size != 0 && size < expectedValue.size())) {
                expectedStatus = ZARVO_ILLEGAL_PARAMETER;
            } else if (size != 0) {
                // The given size is cleared first and the value is then put at its start. For the
                // port with size 4, that is two port bytes, two zero bytes and four bytes that
                // keep the fill.
                std::fill(expected.begin(), expected.begin() + size, 0);
                std::copy(expectedValue.begin(), expectedValue.end(), expected.begin());
            }
            EXPECT_EQ(expectedStatus, status);
            EXPECT_EQ(expected, buffer);
            // With a null buffer the size does not matter, not even one that is too small; only
            // the selector decides the status.
            EXPECT_EQ(expectedValue.empty() ? ZARVO_ILLEGAL_PARAMETER : ZARVO_OK,
                      infoFromC(tunnel, selector, size, nullptr));
        }
    }
}

TEST_F(ZarvoClientTunnelTest, ShutdownStopsEveryTunnelAndAnswersNotStartedAfterwards)
{
    const uint16_t port = freePort();
    const zarvo_opaque_tunnel tunnel = openListening("dev1", port);
    ASSERT_EQ(ZARVO_OK, zarvoShutdown());
    // Shutdown has to have released the listening port by the time it returns, although the tunnel
    // was not closed by its owner.
    EXPECT_FALSE(acceptsConnections(port));
    int32_t version = 0;
    EXPECT_EQ(ZARVO_NOT_STARTED, zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_VERSION, sizeof version, &version));
    EXPECT_EQ(ZARVO_NOT_STARTED, zarvoTunnelClose(tunnel));
    zarvo_opaque_tunnel none = nullptr;
    EXPECT_EQ(ZARVO_NOT_STARTED, zarvoTunnelOpenTcp(&none, handle_, 0, "dev1", nullptr, 22));
    EXPECT_EQ(nullptr, none);
    // After a new start the old handle is unknown: handles do not carry over from one start to the
    // next, and the answer changes from not started to a bad handle.
    ASSERT_EQ(ZARVO_OK, zarvoStartup(dataDir_.path().c_str()));
    EXPECT_EQ(ZARVO_BAD_TUNNEL_HANDLE, zarvoTunnelClose(tunnel));
}

} // namespace
} // namespace zarvo
