/*
 * Follows a URL to its page at three levels: ApiRequestHandler called directly, the C functions on
 * a session handle, and the real web pages behind them. The post data receiver is also checked
 * alone. For the first two levels the registry holds commands that echo what reached them, so a
 * body such as "/about|||get" shows the chosen path, the parameters and the method at once. The
 * command registry and the Configuration are shared by the whole process, so both fixtures empty
 * the registry before and after each test, and a client that was started is shut down again.
 */
#include "app/client/api/api_request_handler.h"

#include "app/client/api/api_post_data_receiver.h"
#include "app/client/api/zarvo_client_api.h"
#include "app/client/api/zarvo_client_api_singleton.h"
#include "app/client/api/zarvo_client_facade.h"
#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/common/connection/connection_factory.h"
#include "base/configuration.h"
#include "util/data_chunk.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/test_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <list>

namespace zarvo {
namespace {

// Answers with its path, the request's query parameters "event" and
// "details", and whether the request is a POST; "/fails" fails.
class RequestEchoCommand : public MagicCommand
{
public:
    explicit RequestEchoCommand(const std::string& path) : MagicCommand(path, "", "", false) {}

    // The fields are joined with "|", so an absent parameter shows as an empty field: "/about"
    // without parameters and without post data gives "/about|||get".
    bool execute(MagicContext& context) override
    {
        // Returns before writeDocument, so a failing command leaves no document behind and the
        // caller's outputs can be checked for staying untouched.
        if (path() == "/fails")
            return false;
        // The receiver is null when the handler was given none, hence the check before the call;
        // that case counts as "get".
        const bool post = context.getPostDataReceiver() && context.getPostDataReceiver()->isPostRequest();
        context.writeDocument(path() + "|" + context.params().get("event") + "|" + context.params().get("details") +
                                  "|" + (post ? "post" : "get"),
                              "text/x-echo");
        return true;
    }
};

// Stands in for the network: each connection attempt is refused at once with a fixed code, which a
// test can then find again in the error page's "event" parameter.
class NeverConnects : public ConnectionFactory
{
public:
    bool createConnectionToHost(std::shared_ptr<AbstractConnection>&, const std::string&, int& errorCode) override
    {
        // Has to match the 7003 that the rows of AnswersAreMallocCopiesAndErrorsTheErrorPage
        // expect in the body and in the log.
        errorCode = 7003;
        return false;
    }
    bool abortPendingConnectionRequests() override { return true; }
};

struct Response
{
    // The defaults mark an output the handler did not set, so a failed request can be told apart
    // from one that answered with an empty body.
    bool answered = false;
    std::string body = "(untouched)";
    std::string mimeType = "(untouched)";
};

class ApiRequestHandlerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("disableLocalDiscovery=1\nlogSetting=*.trace\n"); }

    // The members are initialised before this body runs, so session_ can be used here. The
    // registry is emptied first, so that a command left by an earlier test can't answer in place
    // of the echo commands.
    ApiRequestHandlerTest()
    {
        MagicCommandRegistry::cleanup();
        for (const char* path : {"/about", "/show_error", "/fails"})
            MagicCommandRegistry::instance().add(std::unique_ptr<MagicCommand>(new RequestEchoCommand(path)));
        session_->setLoggedIn(true);
    }
    // Takes the echo commands out again, or they would answer in later tests of the same process.
    ~ApiRequestHandlerTest() override { MagicCommandRegistry::cleanup(); }

    // Runs one request through a fresh handler and turns its raw out-parameters into a Response. A
    // null receiver stands for a plain get.
    Response fetch(const char* url, PostDataReceiverInterface* receiver)
    {
        char* result = nullptr;
        uint64_t length = 0;
        char* mimeType = nullptr;
        Response response;
        // The handler is a temporary and is gone after this statement, so the buffers it hands out
        // have to outlive it; they are copies that belong to the caller.
        response.answered =
            ApiRequestHandler(session_, receiver, url, &result, &length, &mimeType, &overrides_).handleRequest();
        // The type is read only along with a body, since building a std::string from a null
        // pointer is undefined.
        if (result) {
            // Uses the reported length rather than a closing NUL, so a wrong length shows up as a
            // wrong body.
            response.body.assign(result, length);
            response.mimeType = mimeType;
        }
        // The copies come from malloc, so they go back through free and not delete. After a
        // failure both pointers are still null, which free accepts.
        std::free(result);
        std::free(mimeType);
        return response;
    }

    std::shared_ptr<TestSession> session_ = TestSession::create();
    // The handler gets this by address, so it lives in the fixture. The test of the C functions
    // takes the same connection factory from it.
    ArhDependencyOverrides overrides_{nullptr, std::make_shared<NeverConnects>()};
    LogCapture log_;
};

TEST_F(ApiRequestHandlerTest, AnswersAreMallocCopiesAndErrorsTheErrorPage)
{
    const struct
    {
        const char* url;
        bool answered;
        const char* body;
        const char* mimeType;
        const char* line;
    } rows[] = {
        {"zarvo://self/about", true, "/about|||get", "text/x-echo",
         "Successfully handled magic URL zarvo://self/about, mimetype of generated response: text/x-echo"},
        {"zarvo://self/fails", false, "(untouched)", "(untouched)", "Handling of magic URL zarvo://self/fails failed"},
        {"other://dev1/a?b=1", true, "/show_error|7003|other://dev1/a?b=1|get", "text/x-echo",
         "An error occurred when handling url other://dev1/a?b=1: 7003"},
        {"dev1", true, "/show_error|2000042|dev1|get", "text/x-echo", "An error occurred when handling url dev1: 2000042"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        // Built without data, so it is present but reports no post; the rows therefore expect
        // "get".
        ApiPostDataReceiver receiver;
        const Response response = fetch(row.url, &receiver);
        EXPECT_EQ(row.answered, response.answered);
        EXPECT_EQ(row.body, response.body);
        EXPECT_EQ(row.mimeType, response.mimeType);
        // The capture gathers the lines of all rows, but each expected line names its own URL, so
        // an earlier row can't satisfy a later one.
        EXPECT_TRUE(log_.contains(row.line));
    }
    // This wording belongs to a request that has a receiver; with a null receiver the log says
    // "get request" instead, as the next test checks.
    EXPECT_TRUE(log_.contains("Handling magic API request zarvo://self/about, post method? 0, post data available? 0"));
}

TEST_F(ApiRequestHandlerTest, ASubmissionReachesTheCommandAsAPost)
{
    // The array is four bytes long with its NUL; the receiver is told 3, so the NUL is not part of
    // the submission.
    const char data[] = "a=1";
    ApiPostDataReceiver receiver(data, 3, "application/x-www-form-urlencoded");
    EXPECT_EQ("/about|||post", fetch("zarvo://self/about", &receiver).body);
    EXPECT_EQ("/about|||get", fetch("zarvo://self/about", nullptr).body);
    EXPECT_TRUE(log_.contains("Handling magic API get request zarvo://self/about"));
}

TEST_F(ApiRequestHandlerTest, TheCFunctionsFetchAndSubmitOnAHandle)
{
    char* result = nullptr;
    uint64_t length = 0;
    char* mimeType = nullptr;
    const char data[] = "Content-Type: text/x-form\r\na=1";
    // Needs a process without a started client, so it comes before zarvoStartup. The outputs are
    // valid pointers, which leaves the missing start-up as the reason for the status.
    ASSERT_EQ(ZARVO_NOT_STARTED, zarvoFetchUrl(nullptr, "zarvo://self/about", &result, &length, &mimeType));
    ConfigurationTestDir dataDir;
    ASSERT_EQ(ZARVO_OK, zarvoStartup(dataDir.path().c_str()));
    // The same call as before start-up now gets past the state check and stops at the null session
    // handle.
    EXPECT_EQ(ZARVO_SESSION_REQUIRED, zarvoFetchUrl(nullptr, "zarvo://self/about", &result, &length, &mimeType));
    EXPECT_EQ(ZARVO_SESSION_REQUIRED,
              zarvoSubmitPostData(nullptr, "zarvo://self/about", data, 3, "", &result, &length, &mimeType));
    const auto facade = ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(false);
    facade->overrideConnectionFactory(overrides_.connectionFactory);
    zarvo_opaque_handle session = nullptr;
    ASSERT_EQ(ZARVO_OK, zarvoOpenSessionBare(&session));
    // The row's index picks the function: the first two rows are fetched, the others submitted, so
    // the order of the rows matters. The third row passes 30 bytes, the 31 of the array less its
    // NUL. The fourth shows that null data of length 0 is accepted and still counts as a post.
    const struct
    {
        const char* url;
        const char* data;
        uint64_t dataLength;
        zarvo_status status;
        const char* body;
    } rows[] = {
        {"zarvo://self/about", nullptr, 0, ZARVO_OK, "/about|||get"},
        {"zarvo://self/fails", nullptr, 0, ZARVO_FAILED, ""},
        {"zarvo://self/about", data, sizeof data - 1, ZARVO_OK, "/about|||post"},
        {"zarvo://self/about", nullptr, 0, ZARVO_OK, "/about|||post"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(i);
        // The previous row's buffers were freed at the end of the loop body. Without the reset, a
        // failing call that sets no output would have them read and freed a second time.
        result = nullptr;
        mimeType = nullptr;
        const zarvo_status status = i < 2 ? zarvoFetchUrl(session, row.url, &result, &length, &mimeType)
                                          : zarvoSubmitPostData(session, row.url, row.data, row.dataLength, nullptr,
                                                                &result, &length, &mimeType);
        EXPECT_EQ(row.status, status);
        // A failed call leaves result null, which is compared as an empty body.
        EXPECT_EQ(row.body, result ? std::string(result, length) : "");
        // Also holds for the failed row, since zarvoFree answers ZARVO_OK for a null pointer.
        EXPECT_EQ(ZARVO_OK, zarvoFree(result));
        EXPECT_EQ(ZARVO_OK, zarvoFree(mimeType));
    }
    // The expected text stops before the duration, which differs from run to run.
    EXPECT_TRUE(log_.contains("fetchUrl(zarvo://self/about) ended (with success) in "));
    EXPECT_TRUE(log_.contains("fetchUrl(zarvo://self/fails) ended (with failure) in "));
    // Each of these calls nulls one argument and keeps the others valid, so the status can be put
    // down to that argument. The last one pairs null data with length 1, unlike the accepted pair
    // of null and 0 above.
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoFetchUrl(session, nullptr, &result, &length, &mimeType));
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoFetchUrl(session, "zarvo://self/about", nullptr, &length, &mimeType));
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoFetchUrl(session, "zarvo://self/about", &result, nullptr, &mimeType));
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER, zarvoFetchUrl(session, "zarvo://self/about", &result, &length, nullptr));
    EXPECT_EQ(ZARVO_ILLEGAL_PARAMETER,
              zarvoSubmitPostData(session, "zarvo://self/about", nullptr, 1, "", &result, &length, &mimeType));
    // The client belongs to the process and not to the fixture, so it has to be stopped here or
    // the next test would find it started.
    EXPECT_EQ(ZARVO_OK, zarvoShutdown());
}

// The real web UI and its default skin behind the C API.
class WebUiPagesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("disableLocalDiscovery=1\nlogSetting=*.trace\n"); }
    // This is SetUp and not a constructor because ASSERT macros return from the function they are
    // in, which a constructor does not allow. The registry is emptied before start-up so that no
    // command of an earlier test answers for a real page.
    void SetUp() override
    {
        MagicCommandRegistry::cleanup();
        ASSERT_EQ(ZARVO_OK, zarvoStartup(dataDir_.path().c_str()));
        ASSERT_EQ(ZARVO_OK, zarvoOpenSessionBare(&session_));
    }
    void TearDown() override
    {
        EXPECT_EQ(ZARVO_OK, zarvoShutdown());
        MagicCommandRegistry::cleanup();
        // The scheme is kept in the process-wide Configuration, so a scheme taken over from a
        // request would otherwise show in the links of later tests.
        Configuration::instance->forceUrlScheme("zarvo");
    }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failure
    // the page is empty, and the searches that expect a text fail with it.
    std::string fetch(const std::string& url)
    {
        char* result = nullptr;
        uint64_t length = 0;
        char* mimeType = nullptr;
        EXPECT_EQ(ZARVO_OK, zarvoFetchUrl(session_, url.c_str(), &result, &length, &mimeType)) << url;
        const std::string page = result ? std::string(result, length) : "";
        zarvoFree(result);
        zarvoFree(mimeType);
        return page;
    }

    // The default skin's discovery page, with one device found.
    std::string discoverPage()
    {
        // Renders the template directly instead of fetching the page, so the device list can be
        // set by hand and no device has to be on the network. The pointer starts null, and if
        // rendering produces nothing the page is empty.
        std::shared_ptr<DataChunk> response;
        MagicContext context("zarvo://self/discover", response, nullptr, nullptr, false);
        context.params().set("devices", std::list<std::string>{"dev1.example"});
        context.renderPluginTemplate("discover.tpt");
        return response ? std::string(response->getBuffer(), response->getSize()) : "";
    }

    ConfigurationTestDir dataDir_;
    zarvo_opaque_handle session_ = nullptr;
};

// A quote in a scheme would end the href attribute that the link is written in. Both malformed
// schemes have to give the "Invalid URL" page without any part of the scheme in it, and
// Configuration has to keep "zarvo". The pages built afterwards, one fetched and one rendered
// directly, show that their links still begin with it.
TEST_F(WebUiPagesTest, AUrlsSchemeOfQuotesAndTagsReachesNoPage)
{
    // Reflected: the error page's links are built in the request's scheme.
    const std::string reflected = fetch("a\"zq://self/show_error?event=1");
    EXPECT_NE(std::string::npos, reflected.find("Invalid URL (2000042)")) << reflected;
    EXPECT_EQ(std::string::npos, reflected.find("a\"zq")) << reflected;

    // Stored: the scheme of one request would be the one of every later page.
    const std::string stored = fetch("\"><img src=x onerror=alert(1)>://self/about");
    EXPECT_NE(std::string::npos, stored.find("Invalid URL (2000042)")) << stored;
    EXPECT_EQ(std::string::npos, stored.find("<img")) << stored;
    EXPECT_EQ("zarvo", Configuration::instance->urlScheme(false));
    const std::string later = fetch("zarvo://self/show_error?event=1000005");
    EXPECT_NE(std::string::npos, later.find("<a href=\"zarvo://self/prompt_submit_report?error_code=1000005")) << later;
    const std::string discover = discoverPage();
    EXPECT_NE(std::string::npos, discover.find("<li><a href=\"zarvo://dev1.example/\">dev1.example</a></li>"))
        << discover;
}

TEST(ApiPostDataReceiverTest, TheMimeTypeComesFromTheDataOnlyWhenNoneIsGiven)
{
    // The type is taken from the data when none is given, the data begins with exactly
    // "Content-Type: " and a CRLF follows; the rest is the body. Without the CRLF, with other
    // letter case or with a given type, the data is handed on whole. The strings with a NUL inside
    // need their lengths, 14+1+1+2+1 = 19 and 14+1+1 = 16, or they would end at the NUL.
    const struct
    {
        std::string data;
        const char* mimeType;
        std::string handedData;
        const char* handedMimeType;
        bool withData;
    } rows[] = {
        {"Content-Type: text/plain\r\nbody", "", "body", "text/plain", true},
        {"Content-Type: text/plain\r\n", "", "", "text/plain", false},
        {"Content-Type: text/plain", "", "Content-Type: text/plain", "", true},
        {"content-type: a\r\nb", "", "content-type: a\r\nb", "", true},
        {"Content-Type: a\r\nb", "x/y", "Content-Type: a\r\nb", "x/y", true},
        {std::string("Content-Type: a\0\r\nb", 19), "", "b", "a", true},
        {std::string("Content-Type: \0b", 16), "", std::string("Content-Type: \0b", 16), "", true},
        {"", "", "", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data);
        // Exactly the data's bytes, with no NUL after them, so a search past the end shows under ASan.
        std::unique_ptr<char[]> bytes(new char[row.data.size()]);
        std::copy(row.data.begin(), row.data.end(), bytes.get());
        ApiPostDataReceiver receiver(bytes.get(), row.data.size(), row.mimeType);
        // Holds for the empty row too: being built with data makes it a post, while
        // isPostRequestWithData looks at what is left after the header.
        EXPECT_TRUE(receiver.isPostRequest());
        EXPECT_EQ(row.withData, receiver.isPostRequestWithData());
        char* data = nullptr;
        // Starts at a value that no row expects, so an empty body has to be reported as 0 and
        // can't pass by being left out.
        unsigned long size = 99;
        char* mimeType = nullptr;
        ASSERT_EQ(0, receiver.receivePostData(&data, size, &mimeType));
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(row.handedData, std::string(data, size));
        EXPECT_STREQ(row.handedMimeType, mimeType);
        std::free(data);
        std::free(mimeType);
    }
}

// Without post data the call returns 7 and leaves its outputs alone: size keeps the 5 it had and
// both pointers stay null.
TEST(ApiPostDataReceiverTest, AFetchHasNoPostData)
{
    ApiPostDataReceiver receiver;
    char* data = nullptr;
    unsigned long size = 5;
    char* mimeType = nullptr;
    EXPECT_EQ(7, receiver.receivePostData(&data, size, &mimeType));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(5u, size);
    EXPECT_EQ(nullptr, mimeType);
    EXPECT_FALSE(receiver.isPostRequest());
    EXPECT_FALSE(receiver.isPostRequestWithData());
}

} // namespace
} // namespace zarvo
