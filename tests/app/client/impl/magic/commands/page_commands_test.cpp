// The error, template and log pages.
#include "app/client/impl/magic/commands/show_error_command.h"
#include "app/client/impl/magic/commands/show_log_command.h"
#include "app/client/impl/magic/commands/show_template_magic_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/magic_requests.h"
#include "support/test_session.h"
#include "support/test_skin.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace zarvo {
namespace {

// The skin is set up once for the suite, while each test gets its own data directory, session and
// log capture. A test that changes the skin's configuration therefore has to put it back, whereas
// files written under data_ belong to that test alone.
class PageCommandsTest : public ::testing::Test, public zarvo_test::MagicRequests
{
protected:
    static void SetUpTestSuite() { useSkin(""); }

    // Sets up the test skin, with moreConfiguration appended after the default settings. The text
    // must consist of whole lines ending in a newline. A key that is already in the defaults then
    // stands twice, so "enablePrivateMode=1" takes effect only because the later line wins.
    static void useSkin(const std::string& moreConfiguration)
    {
        // The bars keep neighbouring symbols apart, so an expected string shows which symbol came
        // out empty. The escaped braces of jsonp.tpt are plain text to the template engine and
        // reach the page as "{}".
        zarvo_test::useTestSkin({{"error.tpt", "E=${_error_header}|${_error_body}|${homepage}"},
                                 {"redirect.tpt", "R ${_url}"},
                                 {"free.tpt", "FREE ${a}"},
                                 {"links.tpt", "${prev_url}|${action}|${support_url}|${login_url}|"
                                               "${probe_support_url}|${_url}"},
                                 {"jsonp.tpt", "${callback}(\\{\\})"},
                                 {"show_log.tpt", "LOG ${content}"}},
                                "deviceDriverInstallation=always\ndisableLocalDiscovery=1\n"
                                "enablePrivateMode=0\nlogSetting=*.trace\n" +
                                    moreConfiguration);
    }

    PageCommandsTest()
    {
        // data_ is constructed before this body runs, so its path can be handed over here. The
        // "sub" directory under logs serves the log test as a name that exists but cannot be read
        // as a file.
        Environment::accessInstance()->setZarvoUserDataDir(data_.path());
        boost::filesystem::create_directories(data_.file("logs/sub"));
    }
    // This body runs before data_ is destroyed, so the process-wide environment stops naming the
    // directory while it still exists.
    ~PageCommandsTest() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    // Executes the command in the fixture's session and returns what it wrote, or "(none)" if it
    // wrote nothing. The expected flag is the result of execute, which says nothing about the
    // page: a command can return false and still have written an error page.
    std::string run(MagicCommand& command, const std::string& url, bool expected = true)
    {
        auto request = context(url, false, session_);
        EXPECT_EQ(expected, command.execute(*request)) << url;
        return response();
    }

    ConfigurationTestDir data_;
    std::shared_ptr<TestSession> session_ = TestSession::create();
    LogCapture log_;
};

TEST_F(PageCommandsTest, CreateUrlEncodesTheFailedUrl)
{
    // The error page keeps the scheme of the failed URL but moves to the host "self". The failed
    // URL is encoded down to its separators (":" to %3A, "/" to %2F, "?" to %3F, "=" to %3D), so
    // its own query cannot add parameters to the error page's.
    EXPECT_EQ(ShowErrorCommand::createUrl(2000015, "http://dev.zarvo.invalid/a?b=c"),
              "http://self/show_error?event=2000015&details=http%3A%2F%2Fdev.zarvo.invalid%2Fa%3Fb%3Dc");
    // A scheme refused for the request is not the error page's either.
    EXPECT_EQ(ShowErrorCommand::createUrl(2000042, "JavaScript://self/x"),
              "zarvo://self/show_error?event=2000042&details=JavaScript%3A%2F%2Fself%2Fx");
    // Text without a scheme falls back to the configured one, and a negative event code is written
    // with its sign.
    EXPECT_EQ(ShowErrorCommand::createUrl(-3, "no scheme"), "zarvo://self/show_error?event=-3&details=no%20scheme");
    // Refused for its scheme, a URL gets the error page in the configured one.
    EXPECT_EQ(ShowErrorCommand::createUrl(2000042, "a\"zq://self/x"),
              "zarvo://self/show_error?event=2000042&details=a%22zq%3A%2F%2Fself%2Fx");
    // An empty scheme before "://" counts as none.
    EXPECT_EQ(ShowErrorCommand::createUrl(2000042, "://self/x"),
              "zarvo://self/show_error?event=2000042&details=%3A%2F%2Fself%2Fx");
}

TEST_F(PageCommandsTest, ShowErrorReadsTheEventAsASigned32BitInteger)
{
    ShowErrorCommand command;
    const struct
    {
        // This is pasted into the URL as it stands, so it must already be percent-encoded; "%2B"
        // arrives as a plus sign.
        const char* event;
        const char* header;
        // Tells whether the log must report the code as invalid. The page alone cannot show it,
        // because the header expected for those rows is just "E=", which fits any error page.
        bool invalid;
    } rows[] = {
        {"2000002", "E=Parameter Missing (2000002)", false},
        {"%2B2000002", "E=Parameter Missing (2000002)", false},
        {"abc", "E=", true},
        {"", "E=", true},
        {"2147483648", "E=", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.event);
        // Without this, the message of an invalid row would still be found when a later row is
        // checked.
        log_.clear();
        const std::string page = run(command, std::string("zarvo://self/show_error?event=") + row.event);
        // rfind with position 0 matches only at the start, so this is a prefix test that leaves
        // the body and the home page open. The last row is one above 2147483647, the largest
        // signed 32-bit value.
        EXPECT_EQ(page.rfind(row.header, 0), 0u) << page;
        EXPECT_EQ(row.invalid, log_.contains("Invalid error code specified: "));
    }
    // A request without any event parameter gets the same header as an explicit 2000002.
    EXPECT_EQ(run(command, "zarvo://self/show_error").rfind("E=Parameter Missing (2000002)", 0), 0u);

    // Event 2000014 leads to the login form instead of an error page. The form is on "self"
    // although the retry URL names the host "dev", and the retry URL is encoded again as the
    // form's single url parameter, without the details.
    const std::string login =
        run(command, "zarvo://self/show_error?event=2000014&details=x&retryUrl=zarvo%3A%2F%2Fdev%2Fa%3Fb%3D1");
    EXPECT_EQ(login, "R zarvo://self/login/form?url=zarvo%3A%2F%2Fdev%2Fa%3Fb%3D1");

    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the next request reads it. The page then links to the home page under zarvo in place of the
    // file's http scheme.
    std::ofstream(data_.file("homepage.txt")) << "http://home/";
    const std::string withHome = run(command, "zarvo://self/show_error?event=2000002");
    EXPECT_NE(withHome.find("|zarvo://home/"), std::string::npos) << withHome;
}

TEST_F(PageCommandsTest, ShowTemplateTakesOnlyUserPaths)
{
    ShowTemplateMagicCommand command;
    EXPECT_EQ(run(command, "zarvo://self/show_template?name=free.tpt&a=1"), "FREE 1");
    // The names decode to an empty string, an absolute path and two paths with "..". The last one
    // would resolve to the existing free.tpt and is refused all the same, so the check looks at
    // the path's text and not at where it ends up.
    for (const char* name : {"", "%2Fetc%2Fpasswd", "..%2Ferror.tpt", "a%2F..%2Ffree.tpt"})
        EXPECT_EQ(run(command, std::string("zarvo://self/show_template?name=") + name, false), "(none)") << name;
    // A missing name is answered with an error page and a true result, unlike a refused name,
    // which returns false and writes nothing.
    EXPECT_EQ(run(command, "zarvo://self/show_template").rfind("E=Parameter Missing", 0), 0u);
}

// The error page's header and body and the escaped log are markup that the
// web UI builds; a request cannot hand them in.
TEST_F(PageCommandsTest, ShowTemplateTakesNoMarkupFromTheRequest)
{
    ShowTemplateMagicCommand command;
    // Both markup symbols come out empty while homepage still takes the request's value, so the
    // symbols are dropped one by one and not the whole query.
    EXPECT_EQ(run(command, "zarvo://self/show_template?name=error.tpt&_error_header=%3Ch%3E&_error_body=%3Cb%3E"
                           "&homepage=x"),
              "E=||x");
    EXPECT_EQ(run(command, "zarvo://self/show_template?name=show_log.tpt&content=%3Cscript%3E"), "LOG ");
    EXPECT_EQ(run(command, "zarvo://self/show_template?name=free.tpt&a=%3Cb%3E"), "FREE <b>")
        << "a page of the skin's own takes the request's values as they are";
}

// A link that a request gives the page leads where a browser that follows it
// stays in the web UI or goes to the web; anything else, as a browser reads
// the scheme, becomes the start page.
TEST_F(PageCommandsTest, ShowTemplateLinksStayInTheWebUiOrGoToTheWeb)
{
    const std::string startPage = "zarvo://self/discover";
    // The refused rows cover script and data schemes in mixed case, with tabs or line breaks
    // inside and with leading blanks or control bytes, which browsers skip when they read a URL.
    // They also cover targets with two leading slashes, which name another host without any
    // scheme; browsers read a backslash there as a slash.
    const struct
    {
        const char* encoded;
        // Holds the decoded value for a link that is kept, including its original case, and the
        // start page for one that is replaced.
        std::string link;
    } rows[] = {
        {"javascript%3Aalert(1)", startPage},
        {"JaVaScRiPt%3Aalert(1)", startPage},
        {"java%09script%3Aalert(1)", startPage},
        {"java%0Ascript%3Aalert(1)", startPage},
        {"java%0D%0Ascript%3Aalert(1)", startPage},
        {"%20javascript%3Aalert(1)", startPage},
        {"%01%1F%20javascript%3Aalert(1)", startPage},
        {"javascript%3A%2F%2Fself%2Fabout%0Aalert(1)", startPage},
        {"vbscript%3Amsgbox(1)", startPage},
        {"data%3Atext%2Fhtml%2C%3Cb%3E", startPage},
        {"DATA%3Atext%2Fhtml%2Cx", startPage},
        {"blob%3Ahttps%3A%2F%2Fa.example%2F1", startPage},
        {"file%3A%2F%2F%2Fetc%2Fpasswd", startPage},
        {"filesystem%3Ahttps%3A%2F%2Fa.example%2Ftemporary%2Fx", startPage},
        {"about%3Ablank", startPage},
        {"mailto%3Aa%40b.example", startPage},
        {"other%3A%2F%2Fself%2Fabout", startPage},
        // Percent-encoded, the scheme is no scheme: unreadable, refused.
        {"java%2509script%3Aalert(1)", startPage},
        {"%2F%2Fevil.example%2Fx", startPage},
        {"%2F%5Cevil.example%2Fx", startPage},
        {"%5C%5Cevil.example", startPage},
        {"%2F%09%2Fevil.example", startPage},
        {"%20%2F%2Fevil.example", startPage},
        {"%2Fabout", "/about"},
        {"login%2Fform%3Fx%3D1", "login/form?x=1"},
        {"%3Fa%3Db%3Ac", "?a=b:c"},
        {"%23top", "#top"},
        {"", ""},
        {"http%3A%2F%2Fportal.example%2Fa", "http://portal.example/a"},
        {"HTTPS%3A%2F%2Fportal.example", "HTTPS://portal.example"},
        {"zarvo%3A%2F%2Fself%2Fabout", "zarvo://self/about"},
        {"ZARVO%3A%2F%2Fdev1%2F", "ZARVO://dev1/"},
    };
    ShowTemplateMagicCommand command;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.encoded);
        std::string url = "zarvo://self/show_template?name=links.tpt";
        // All six link symbols get the same value in one request, so a symbol that was left out of
        // the check shows as a difference in the page.
        for (const char* symbol : {"prev_url", "action", "support_url", "login_url", "probe_support_url", "_url"})
            url += std::string("&") + symbol + "=" + row.encoded;
        log_.clear();
        EXPECT_EQ(run(command, url), row.link + "|" + row.link + "|" + row.link + "|" + row.link + "|" + row.link +
                                         "|" + row.link);
        // Each replaced symbol logs its own line, which makes six for a refused value. An empty
        // value is kept as empty and logs nothing.
        EXPECT_EQ(log_.linesContaining(" leaves the web UI, the start page takes its place").size(),
                  row.link == startPage ? 6u : 0u);
    }
    // For a hosted request the start page lies under the hosted prefix. Only _url is given, as
    // "//e", so the other five symbols stay empty and leave the five bars.
    auto hosted = context("http://127.0.0.1:8081/zarvo/hosted_plugin/show_template?name=links.tpt&_url=%2F%2Fe",
                          true, session_);
    EXPECT_TRUE(command.execute(*hosted));
    EXPECT_EQ(response(), "|||||http://127.0.0.1:8081/zarvo/hosted_plugin/discover");
}

// The JSONP templates take only a script identifier for their callback, as
// the commands that answer JSONP do.
TEST_F(PageCommandsTest, ShowTemplateChecksTheCallback)
{
    // Each pair is the query's tail and the page it gives. A refused callback is left empty and
    // the template is still rendered, just as if no callback had been given.
    const std::pair<const char*, const char*> rows[] = {
        {"&callback=cb", "cb({})"},
        {"&callback=a.b_1", "a.b_1({})"},
        {"&callback=alert(1)%2F%2F", "({})"},
        {"&callback=%3Cscript%3E", "({})"},
        {"", "({})"},
    };
    ShowTemplateMagicCommand command;
    for (const auto& row : rows)
        EXPECT_EQ(run(command, std::string("zarvo://self/show_template?name=jsonp.tpt") + row.first), row.second)
            << row.first;
}

// A login redirect whose return URL carries a script scheme leads to the start
// page, not to a login form under that scheme.
TEST_F(PageCommandsTest, ShowErrorsLoginRedirectStaysInTheWebUi)
{
    ShowErrorCommand command;
    EXPECT_EQ(run(command, "zarvo://self/show_error?event=2000014&retryUrl=javascript%3A%2F%2Fself%2Fx"),
              "R zarvo://self/discover");
    // Host and path are those of the request above, so the scheme alone decides between the start
    // page and the login form.
    EXPECT_EQ(run(command, "zarvo://self/show_error?event=2000014&retryUrl=zarvo%3A%2F%2Fself%2Fx"),
              "R zarvo://self/login/form?url=zarvo%3A%2F%2Fself%2Fx");
}

TEST_F(PageCommandsTest, ShowLogEscapesAngleBracketsAndRefusesOtherPaths)
{
    // The text already holds "&amp;", which must come out unchanged: only the angle brackets are
    // replaced, so an ampersand is not escaped a second time.
    std::ofstream(data_.file("logs/a.txt"), std::ios::binary) << "<b>&amp;</b>\nline";
    // This file exists right beside the logs directory, so "../secret.txt" is refused for its name
    // and not because nothing is there.
    std::ofstream(data_.file("secret.txt")) << "secret";
    ShowLogCommand command;
    EXPECT_EQ(run(command, "zarvo://self/show_log?file=a.txt"), "LOG &lt;b&gt;&amp;&lt;/b&gt;\nline");
    // All four requests return false and write nothing, so only the log message tells a bad name,
    // a missing file and an unreadable one apart. "sub" is the directory made by the fixture.
    const struct
    {
        const char* file;
        const char* log;
    } refused[] = {
        {"..%2Fsecret.txt", "Invalid filename: "},
        {"%2Fetc%2Fpasswd", "Invalid filename: "},
        {"missing.txt", "No such log file: "},
        {"sub", "Error reading log file "},
    };
    for (const auto& row : refused) {
        EXPECT_EQ(run(command, std::string("zarvo://self/show_log?file=") + row.file, false), "(none)") << row.file;
        EXPECT_TRUE(log_.contains(row.log)) << row.file;
    }
    // A missing file name also returns false, but here an error page has been written.
    EXPECT_EQ(run(command, "zarvo://self/show_log", false).rfind("E=Parameter Missing", 0), 0u);

    // The same request for a.txt succeeded above, so the refusal comes from private mode alone.
    useSkin("enablePrivateMode=1\n");
    const std::string privatePage = run(command, "zarvo://self/show_log?file=a.txt", false);
    // The configuration outlives this test, so the defaults must be back before the next one runs.
    useSkin("");
    EXPECT_EQ(privatePage, "(none)");
}

} // namespace
} // namespace zarvo
