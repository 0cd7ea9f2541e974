#include "util/detailed_message.h"

#include "support/sockets_test_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zarvo::detailedMessage;

const char kSupport[] = "<a href=\"zarvo://self/report\">support</a>";

class DetailedMessageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        zarvo_test::readTestConfiguration("controllerPort=6001\ngatewayPort=6002\nurlScheme=zarvotest\n");
    }

    struct Message
    {
        std::string title;
        std::string body;
    };
    static Message make(int code, const std::string& email, const std::string& detail)
    {
        Message m{"old", "old"};
        EXPECT_TRUE(detailedMessage(code, m.title, m.body, email, kSupport, detail));
        return m;
    }
};

TEST_F(DetailedMessageTest, OneRowPerBodyKind)
{
    const std::string support = kSupport;
    const struct
    {
        int code;
        const char* email;
        const char* detail;
        std::string title;
        std::string body;
    } rows[] = {
        {0, "", "", "Internal Error (0)",
         "An internal error occurred in the client software. See the log file for more information "
         "and please contact support"},
        {2000025, "", "boom", "Internal Error (2000025)",
         "An internal error occurred in the client software: boom. See the log file for more "
         "information and please contact support"},
        {7000, "", "", "Connection aborted (7000)", "Connection request was aborted (OPERATION_IN_PROGRESS)"},
        {1000033, "", "", "Connection Aborted (1000033)", "The connection was aborted"},
        {2000027, "", "x", "No Such Request (2000027)",
         "No definition was found for request 'x'. Please check the specified URL and/or contact your "
         "administrator to have an appropriate model file installed."},
        {2000002, "", "p", "Parameter Missing (2000002)", "The parameter 'p' was not specified in input."},
        {2000030, "", "p", "Parameter missing (2000030)", "p"},
        {1000016, "", "", "Connection problem (1000016)",
         "Could not connect to target server. Please check the following: Do you have a valid network "
         "connection? Does the target server have a valid network connection? If the problem persists, "
         "please contact " + support},
        {2000005, "", "", "Could not Create Certificate (2000005)",
         "An error occurred when creating your certificate request. Please contact " + support + "."},
        {2000004, "", "", "Could not Access Data Directory (2000004)",
         "Could not get access to the data directory. Please check that the parent directory exists "
         "and that you have write permissions to this directory. Contact " + support +
             " if everything looks ok and the problem persists."},
        {2000004, "", "/d", "Could not Access Data Directory (2000004)",
         "Could not get access to the data directory '/d'. Please check that the parent directory "
         "exists and that you have write permissions to this directory. Contact " + support +
             " if everything looks ok and the problem persists."},
        {1000100, "u@example.invalid", "zarvo://dev/x", "Login Failed (1000100)",
         "You could not be logged on to the network. Please verify that you specified an email address "
         "and password that matches your profile on the central server<p><a rel=\"external\" "
         "href=\"zarvotest://self/reset?email=u%40example.invalid\">Forgot your password</a>? Or maybe "
         "you haven't created an account yet? <a rel=\"external\" "
         "href=\"zarvotest://self/install/signup?email=u%40example.invalid&url=zarvo%3A%2F%2Fdev%2Fx\">"
         "Create account</a> - it's free!</p>"},
        {2000052, "u@example.invalid", "", "Email address in use (2000052)",
         "The email address you specified is already in use. If you have previously registered using "
         "this address, you may <a rel=\"external\" "
         "href=\"zarvotest://self/reset?email=u%40example.invalid\">reset your password</a>."},
        {2000049, "", "", "No Internet Access (2000049)",
         "Our servers could not be reached - it is likely your firewall (for instance, in your WiFi "
         "router) that blocks access. Please check your Internet connection and/or check your firewall "
         "settings (either yourself or your IT administrator): Your firewall must allow "
         "<em>outgoing</em> Internet access to ports 6001 (UDP)  and 6002 (TCP). Or your administrator "
         "must have enabled HTTP tunnelling (you then just need TCP port 80 open for outbound access)."},
        {7001, "", "", "Unspecified error (7001)",
         "An unspecified error occurred in the client software: STUN_WARNING. Please contact " + support + "."},
        {1000030, "", "d", "Unspecified error (1000030)",
         "An unspecified error occurred in the client software: UNKNOWN (1000030) (d). Please contact " +
             support + "."},
        {2000043, "", "zarvo://self/status?id=1&x=2", "Another Request Already Active (2000043)",
         "The request could not be completed as another request is already active. You may "
         "<a rel=\"external\" href=\"zarvo://self/status?id=1&amp;x=2\">check status on (and "
         "abort)</a> that request."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        const Message m = make(row.code, row.email, row.detail);
        EXPECT_EQ(row.title, m.title);
        EXPECT_EQ(row.body, m.body);
    }
}

TEST_F(DetailedMessageTest, UntrustedTextsAreEscaped)
{
    const Message invalidUrl = make(2000042, "", "<script>alert('x')</script>\"&");
    EXPECT_EQ("Could not parse the URL '<tt>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;&amp;</tt>'.",
              invalidUrl.body);

    const Message host = make(1000023, "", "<img src=x onerror=y>");
    EXPECT_EQ(std::string::npos, host.body.find("<img"));
    EXPECT_NE(std::string::npos, host.body.find("('&lt;img src=x onerror=y&gt;')"));
    EXPECT_NE(std::string::npos, host.body.find("(e.g., <tt>http://"));

    const Message login = make(1000101, "a&b\"<x>@example.invalid", "u\"rl&more");
    EXPECT_NE(std::string::npos, login.body.find("reset?email=a%26b%22%3Cx%3E%40example.invalid\""));
    EXPECT_NE(std::string::npos,
              login.body.find("signup?email=a%26b%22%3Cx%3E%40example.invalid&url=u%22rl%26more\""));

    const Message href = make(2000043, "", "\" onclick=\"evil()");
    EXPECT_NE(std::string::npos, href.body.find("href=\"&quot; onclick=&quot;evil()\">"));
}

} // namespace
