/*
 * Checks an error as a rendered page, as an HTML document and as a full HTTP response, and how
 * that response reaches a client. The page comes from the skin's templates, and the response puts
 * headers with the body's length in front of it. On a connection, what the client has already sent
 * is read once at most before the response goes out.
 */
#include "app/client/impl/todo/http_error_document_factory.h"

#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/recording_connection.h"
#include "support/test_skin.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

// The skin's error page shows its header and return URL; its redirection
// page the URL it leads to. "ü" makes bytes and characters differ.
class HttpErrorDocumentFactoryTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Made once for the suite. As a function's static it lasts until the process ends, so
        // data_ stays valid for each test.
        static ConfigurationTestDir data;
        data_ = &data;
        zarvo_test::useTestSkin({{"error.tpt", "ü|P=${prev_url}"}, {"redirect.tpt", "R=${_url}"}},
                                "disableLocalDiscovery=1\nlogSetting=*.trace\n");
    }
    HttpErrorDocumentFactoryTest() { Environment::accessInstance()->setZarvoUserDataDir(data_->path()); }
    ~HttpErrorDocumentFactoryTest() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    static ConfigurationTestDir* data_;
    LogCapture log_;
};

ConfigurationTestDir* HttpErrorDocumentFactoryTest::data_ = nullptr;

TEST_F(HttpErrorDocumentFactoryTest, TheResponseCountsTheBodysBytes)
{
    const std::string body = HttpErrorDocumentFactory::renderErrorTemplate(2000049, "zarvo://self/back", "");
    EXPECT_EQ("ü|P=zarvo://self/back", body);
    EXPECT_EQ(body, HttpErrorDocumentFactory::createHtmlErrorResponse(2000049, "zarvo://self/back", ""));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nContent-Type: text/html\r\n\r\n" + body,
              HttpErrorDocumentFactory::createHttpErrorResponse(2000049, "zarvo://self/back", ""));
    // "ü" takes two bytes, "|P=" three and the URL seventeen. Counted in characters the body would
    // be 21 long, and a client would lose its last byte.
    EXPECT_EQ(22u, body.size());
}

// This event picks the redirection page in place of the error page, with the return URL encoded
// into the login form's address.
TEST_F(HttpErrorDocumentFactoryTest, NotLoggedInRedirectsToTheLoginForm)
{
    EXPECT_EQ("R=zarvo://self/login/form?url=zarvo%3A%2F%2Fself%2Fback",
              HttpErrorDocumentFactory::renderErrorTemplate(2000014, "zarvo://self/back", ""));
}

TEST_F(HttpErrorDocumentFactoryTest, AClientGetsTheResponseAfterAtMostOneRequestIsConsumed)
{
    const std::string response = HttpErrorDocumentFactory::createHttpErrorResponse(2000049, "", "");
    const struct
    {
        std::string request;
        // With no request waiting there must be no receive at all, yet the response is still sent.
        int receives;
        // One receive takes 4096 bytes at most, so 5000 bytes leave 904 unread.
        size_t left;
    } rows[] = {
        {"", 0, 0},
        {"GET / HTTP/1.1\r\n\r\n", 1, 0},
        // A full buffer has no zero byte of its own: the log line must still end inside it.
        {std::string(4096, 'g'), 1, 0},
        {std::string(5000, 'g'), 1, 904},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request.size());
        auto connection = std::make_shared<zarvo_test::RecordingConnection>(row.request);
        HttpErrorDocumentFactory::handleConnectionError(connection, 2000049);
        EXPECT_EQ(row.receives, connection->receives);
        EXPECT_EQ(row.left, connection->pending().size());
        EXPECT_EQ(response, connection->sent);
    }
    EXPECT_TRUE(log_.contains("Received throw-away request of size 4096: " + std::string(4096, 'g')));
}

} // namespace
} // namespace zarvo
