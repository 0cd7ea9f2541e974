/*
 * Checks where a request URL is sent: to the web UI, the login form, a device or an error. Each
 * request gets a new RecordingHandler on a shared session, and handleRequest() ends in one of two
 * overrides that note what they were given. Connections come from a factory passed in through the
 * overrides and are kept in the cache set on the session, so one request can be served by what an
 * earlier one connected. Requests also change the URL scheme in the process-wide Configuration,
 * which the fixture puts back after each test.
 */
#include "app/client/impl/request_handler/abstract_request_handler.h"

#include "app/client/impl/uzarvo/uzarvo_connection_manager.h"
#include "app/common/connection/connection_factory.h"
#include "base/configuration.h"
#include "support/log_capture.h"
#include "support/recording_connection.h"
#include "support/scripted_connection_factory.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"
#include "util/event.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarvo {
namespace {

// Connects to every host but "down", which fails with 2000049; counts the connects.
class CountingConnectionFactory : public ConnectionFactory
{
public:
    bool createConnectionToHost(std::shared_ptr<AbstractConnection>& connection, const std::string& host,
                                int& errorCode) override
    {
        // Recorded before the outcome is known, so that failed connects are counted as well.
        hosts.push_back(host);
        if (host == "down") {
            errorCode = Event::NO_INTERNET_ACCESS;
            return false;
        }
        connection = std::make_shared<zarvo_test::RecordingConnection>();
        // Kept so that a test can check that the cache holds this very object and not another
        // connection to the same host.
        handedOut.push_back(connection);
        return true;
    }
    bool abortPendingConnectionRequests() override { return true; }

    std::vector<std::string> hosts;
    std::vector<std::shared_ptr<AbstractConnection>> handedOut;
};

// Records which of its two operations answered, and with what.
class RecordingHandler : public AbstractRequestHandler
{
public:
    using AbstractRequestHandler::AbstractRequestHandler;

    // Returns true where handleError() returns false, so the result of handleRequest() also tells
    // which of the two ran; handle() checks that it agrees with the recorded text.
    bool handleMagicRequest(const char* url) override
    {
        answer = std::string("magic ") + url;
        return true;
    }
    bool handleError(int eventCode, const char* url) override
    {
        answer = "error " + std::to_string(eventCode) + " " + url;
        return false;
    }

    std::string answer;
};

class AbstractRequestHandlerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("disableLocalDiscovery=1\nlogSetting=*.trace\n"); }
    // The member initialisers have run before this body, so the session and the cache both exist
    // by now. The handlers find the cache through the session.
    AbstractRequestHandlerTest() { session_->setConnectionManager(cache_); }
    // The scheme is process-wide and each accepted request sets it, so without this a later test
    // would build its URLs with, say, "other".
    ~AbstractRequestHandlerTest() override { Configuration::instance->forceUrlScheme("zarvo"); }

    // Runs one request through a handler of its own on the fixture's session and cache. The text
    // returned names the override and the URL it got, which may differ from the one asked for: a
    // logged-out device request comes back as "magic" and the login form's URL.
    std::string handle(const char* url)
    {
        RecordingHandler handler(session_, url, &overrides_);
        EXPECT_EQ(url, handler.url());
        const bool answered = handler.handleRequest();
        EXPECT_EQ(answered, handler.answer.compare(0, 6, "magic ") == 0);
        return handler.answer;
    }

    std::shared_ptr<TestSession> session_ = TestSession::create();
    std::shared_ptr<UZarvoConnectionManager> cache_ = std::make_shared<UZarvoConnectionManager>();
    std::shared_ptr<CountingConnectionFactory> factory_ = std::make_shared<CountingConnectionFactory>();
    // Must follow factory_, which its initialiser reads.
    ArhDependencyOverrides overrides_{nullptr, factory_};
    LogCapture log_;
};

// The rows share one cache, so their order matters. The fourth row connects dev1, and the later
// dev1 rows expect no connect. "down" comes twice and is connected twice, since a failed connect
// leaves nothing in the cache. "SELF" is connected like a device because only the lower-case host
// means the web UI.
TEST_F(AbstractRequestHandlerTest, UrlsGoToTheWebUiTheLoginFormADeviceOrAnError)
{
    const struct
    {
        const char* url;
        // When false, a device URL leads to the login form and is carried percent-encoded in its
        // url parameter, while web UI and hosted plugin URLs are answered as they stand.
        bool loggedIn;
        const char* answer;
        // The hosts this row alone makes the factory connect to, in order; none if it is answered
        // without a connect.
        std::vector<std::string> connects;
    } rows[] = {
        {"zarvo://self/login/form", false, "magic zarvo://self/login/form", {}},
        {"zarvo://dev1/zarvo/hosted_plugin/about", false, "magic zarvo://dev1/zarvo/hosted_plugin/about", {}},
        // The trailing "/" goes before the test: a device request.
        {"zarvo://dev1/zarvo/hosted_plugin/", false,
         "magic zarvo://self/login/form?url=zarvo%3A%2F%2Fdev1%2Fzarvo%2Fhosted_plugin%2F", {}},
        {"zarvo://dev1/x/zarvo/hosted_plugin/y", true, "magic zarvo://dev1/x/zarvo/hosted_plugin/y", {"dev1"}},
        {"zarvo://SELF/x", true, "magic zarvo://SELF/x", {"SELF"}},
        {"zarvo://dev1/x?a=1&b=2", false, "magic zarvo://self/login/form?url=zarvo%3A%2F%2Fdev1%2Fx%3Fa%3D1%26b%3D2", {}},
        {"dev1/x", true, "error 2000042 dev1/x", {}},
        {"zarvo:///x", true, "error 2000042 zarvo:///x", {}},
        {"zarvo://down/x", true, "error 2000049 zarvo://down/x", {"down"}},
        // Connected above: the cached connection serves it.
        {"zarvo://dev1/again", true, "magic zarvo://dev1/again", {}},
        {"other://dev1/x", true, "magic other://dev1/x", {}},
        {"zarvo://down/x", true, "error 2000049 zarvo://down/x", {"down"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        session_->setLoggedIn(row.loggedIn);
        // The factory and the log outlive a row, and the expectations below count what a single
        // row did.
        factory_->hosts.clear();
        log_.clear();
        EXPECT_EQ(row.answer, handle(row.url));
        EXPECT_EQ(row.connects, factory_->hosts);
        // One closing line for each request, whether it ended in an answer or an error.
        EXPECT_EQ(1u, log_.linesContaining(std::string("Handled request for ") + row.url + " in ").size());
    }
}

TEST_F(AbstractRequestHandlerTest, ADeviceIsConnectedOnceAndItsConnectionCached)
{
    session_->setLoggedIn(true);
    EXPECT_EQ("magic zarvo://dev1/a", handle("zarvo://dev1/a"));
    ASSERT_EQ(1u, factory_->handedOut.size());
    const UZarvoConnectionWrapperPtr cached = cache_->getConnection("dev1");
    ASSERT_NE(nullptr, cached);
    EXPECT_EQ(factory_->handedOut.front(), cached->getConnection());
    EXPECT_EQ(1u, log_.linesContaining("Handling authenticated user request in zarvo in-browser webserver").size());

    EXPECT_EQ("magic zarvo://dev1/b", handle("zarvo://dev1/b"));
    EXPECT_EQ(std::vector<std::string>{"dev1"}, factory_->hosts);
    // The same wrapper as before: the second request used the entry and did not replace it.
    EXPECT_EQ(cached, cache_->getConnection("dev1"));

    EXPECT_EQ("error 2000049 zarvo://down/x", handle("zarvo://down/x"));
    // A failed connect must leave no entry behind, or the next request would be given a connection
    // that was never made.
    EXPECT_EQ(nullptr, cache_->getConnection("down"));
}

// A second connect could end the first one's session on the device.
TEST_F(AbstractRequestHandlerTest, RequestsWhileTheDeviceConnectsShareTheConnect)
{
    const size_t requests = 4;
    session_->setLoggedIn(true);
    // Used in place of factory_, whose plain vectors have no lock and could not take connects from
    // several threads.
    const auto factory = std::make_shared<ScriptedConnectionFactory>();
    factory->handOut(std::make_shared<zarvo_test::RecordingConnection>());
    const ArhDependencyOverrides overrides{nullptr, factory};
    std::vector<std::string> answers(requests);
    // Each call has a handler of its own and writes only its own element of answers. The vector
    // already has its full size, so no write moves another's element.
    EXPECT_TRUE(runCallsDuringOneConnect(*factory, log_, "dev1", requests, [this, &overrides, &answers](size_t i) {
        RecordingHandler handler(session_, "zarvo://dev1/a", &overrides);
        handler.handleRequest();
        answers[i] = handler.answer;
    }));
    EXPECT_EQ(std::vector<std::string>(requests, "magic zarvo://dev1/a"), answers);
    EXPECT_EQ(std::vector<std::string>{"dev1"}, factory->hosts());
}

// A request for "self" is answered without a login and still sets the scheme, so the login URL
// built afterwards starts with "other".
TEST_F(AbstractRequestHandlerTest, TheLatestRequestsSchemeBuildsTheLoginUrl)
{
    session_->setLoggedIn(false);
    EXPECT_EQ("magic other://self/x", handle("other://self/x"));
    EXPECT_EQ("other", Configuration::instance->urlScheme(false));
    std::string loginUrl;
    EXPECT_TRUE(AbstractRequestHandlerImpl::createLoginUrl(loginUrl, ""));
    EXPECT_EQ("other://self/login/form", loginUrl);
}

// The scheme of a request becomes the one of every URL that later pages
// build: anything but a real scheme is refused as a bad URL.
TEST_F(AbstractRequestHandlerTest, OnlyAUrlSchemeBecomesTheProcessWideScheme)
{
    // The flag tells whether the scheme is accepted. Accepted ones start with a letter and go on
    // with letters, digits, "+", "-" or "."; the others break that form or name a refused scheme.
    // "javascripts" passes, so refused names are compared whole and not by their beginning.
    const std::pair<std::string, bool> rows[] = {
        {"other://self/x", true},
        {"Z://self/x", true},
        {"a+b-c.d9://self/x", true},
        {"a\"zq://self/show_error?event=1", false},
        {"\"><img src=x onerror=alert(1)>://self/about", false},
        {"<b>://self/x", false},
        {"a'b://self/x", false},
        {"a b://self/x", false},
        {"a_b://self/x", false},
        {"a%41://self/x", false},
        {"9a://self/x", false},
        {"-a://self/x", false},
        {"+a://self/x", false},
        {".a://self/x", false},
        {"\xc3\xa9://self/x", false},
        {"a\x7f://self/x", false},
        // Scheme-relative: no scheme at all.
        {"//self/x", false},
        // Schemes that a browser runs, or whose URLs carry their own content
        // or reach local resources, in any case.
        {"javascript://self/x", false},
        {"JaVaScRiPt://self/x", false},
        {"vbscript://self/x", false},
        {"data://self/x", false},
        {"DATA://self/x", false},
        {"blob://self/x", false},
        {"file://self/x", false},
        {"filesystem://self/x", false},
        {"about://self/x", false},
        {"javascripts://self/x", true},
    };
    session_->setLoggedIn(false);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        // Set anew for each row, so that a refused scheme is seen to leave the old one in place
        // and an accepted one is seen to replace it.
        Configuration::instance->forceUrlScheme("before");
        const std::string answer = handle(row.first.c_str());
        EXPECT_EQ((row.second ? "magic " : "error 2000042 ") + row.first, answer);
        EXPECT_EQ(row.second ? row.first.substr(0, row.first.find(':')) : "before",
                  Configuration::instance->urlScheme(false));
    }
}

// Either the host is exactly "self" or the path names something below the hosted plugin directory,
// on whatever host. The bare directory, "Self" and text that is no URL all give false.
TEST_F(AbstractRequestHandlerTest, SelfRequestsAreTheWebUiHostOrAHostedPlugin)
{
    const std::pair<const char*, bool> rows[] = {
        {"zarvo://self", true},
        {"http://127.0.0.1:8081/zarvo/hosted_plugin/a", true},
        {"http://127.0.0.1:8081/zarvo/hosted_plugin/", false},
        {"zarvo://Self/a", false},
        {"not a url", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.second, isSelfRequest(row.first)) << row.first;
}

using AbstractRequestHandlerDeathTest = AbstractRequestHandlerTest;

TEST_F(AbstractRequestHandlerDeathTest, AConnectionToAnythingButAMicroDeviceEndsTheProcess)
{
    class OtherPeerFactory : public CountingConnectionFactory
    {
        bool createConnectionToHost(std::shared_ptr<AbstractConnection>& connection, const std::string&,
                                    int&) override
        {
            connection = std::make_shared<zarvo_test::RecordingConnection>("", false);
            return true;
        }
    };
    overrides_.connectionFactory = std::make_shared<OtherPeerFactory>();
    session_->setLoggedIn(true);
    // The request runs in a child process, since the exit would otherwise end the whole test
    // program. The exit code must be 1.
    EXPECT_EXIT(handle("zarvo://dev1/x"), ::testing::ExitedWithCode(1), "");
}

} // namespace
} // namespace zarvo
