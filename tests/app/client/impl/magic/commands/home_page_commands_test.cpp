// The history, home-page and discovery commands, with the JSONP documents
// they answer.
#include "app/client/impl/magic/commands/discover_command.h"
#include "app/client/impl/magic/commands/discover_with_acl_command.h"
#include "app/client/impl/magic/commands/history_add_command.h"
#include "app/client/impl/magic/commands/history_read_json_command.h"
#include "app/client/impl/magic/commands/json_text.h"
#include "app/client/impl/magic/commands/read_home_page_json.h"
#include "app/client/impl/magic/commands/set_home_page_command.h"
#include "app/client/impl/magic/commands/show_home_page_command.h"
#include "app/client/impl/magic/commands/show_image_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_history.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/magic_requests.h"
#include "support/test_session.h"
#include "support/test_skin.h"
#include "util/http_utils.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <vector>

namespace zarvo {
namespace {

// Serves both as the content of the skin's logo file and as the answer expected from
// "/history_add", so the two cannot drift apart.
const std::string homePageLogo = "PNG-logo";

// Gives each test its own data directory for the stored home page. The skin and configuration are
// shared by the suite, so tests that change them switch back with useSkin("").
class HomePageCommandsTest : public ::testing::Test, public zarvo_test::MagicRequests
{
protected:
    static void SetUpTestSuite() { useSkin(""); }

    // The extra configuration is appended after the defaults, so a repeated setting such as
    // enablePrivateMode=1 takes the place of the 0 before it.
    static void useSkin(const std::string& moreConfiguration, const std::string& defaultHomePage = "")
    {
        // The list loops print a comma after each item, the last one included, so two hosts come
        // out as "dev8,dev7,". The bars keep empty fields visible.
        std::map<std::string, std::string> templates = {{"error.tpt", "E=${_error_header}"},
                                                        {"redirect.tpt", "R ${_url}"},
                                                        {"set_home_page.tpt", "SET"},
                                                        {"set_home_page_jsonp.tpt", "${callback}(SET)"},
                                                        {"discover.tpt", "D ${acl}|${title}|@foreach (devices) "
                                                                         "{${.},}|${homepage}|@foreach (history) "
                                                                         "{${.},}"},
                                                        {"prompt_login.tpt", "L ${acl}|${url}"}};
        // Without a default the file is left out of the skin altogether, as an empty file would be
        // a different case from a missing one.
        if (!defaultHomePage.empty())
            templates["homepage.txt"] = defaultHomePage;
        zarvo_test::useTestSkin(templates,
                                "deviceDriverInstallation=always\ndisableLocalDiscovery=1\n"
                                "enablePrivateMode=0\nlogSetting=*.trace\n" +
                                    moreConfiguration,
                                {{"images/logo.png", homePageLogo}});
    }

    // The member data_ already exists when this body runs, and still exists when the destructor
    // resets the path.
    HomePageCommandsTest() { Environment::accessInstance()->setZarvoUserDataDir(data_.path()); }
    ~HomePageCommandsTest() override { Environment::accessInstance()->setZarvoUserDataDir(""); }


    // Writes past the command, as if something else had changed the file. The temporary stream
    // closes at the end of the statement, so the text is on disk before the next request reads it.
    // Binary mode keeps line ends as given.
    void writeHomePage(const std::string& text) { std::ofstream(data_.file("homepage.txt"), std::ios::binary) << text; }
    // Gives the stored bytes untrimmed; a file that cannot be opened reads as empty.
    std::string homePageFile() const
    {
        std::ifstream in(data_.file("homepage.txt"), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    ConfigurationTestDir data_;
    LogCapture log_;
};

TEST_F(HomePageCommandsTest, JsonEscapingLeavesOrdinaryTextAlone)
{
    const struct
    {
        std::string in;
        std::string out;
    } rows[] = {
        {"zarvo://dev-1.zarvo.invalid/a?b=c&d", "zarvo://dev-1.zarvo.invalid/a?b=c&d"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {std::string("\n\r\t\x01\x1f", 5), "\\u000a\\u000d\\u0009\\u0001\\u001f"},
        {"\xc3\xa9</script>", "\xc3\xa9</script>"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.out, jsonEscape(row.in)) << row.in;
}

TEST_F(HomePageCommandsTest, HistoryDocumentsWithAndWithoutCallback)
{
    // The two commands hold no link to each other; what one adds reaches the other through the
    // shared history.
    HistoryReadJsonCommand read;
    HistoryAddCommand add;
    Answer empty = run(read, "zarvo://self/history_read_jsonp?callback=cb");
    EXPECT_TRUE(empty.result);
    EXPECT_EQ(empty.document, "cb({ \"hosts\": [] })");
    EXPECT_EQ(empty.mimeType, "application/json");
    // Without a callback the parentheses stay, so the answer is still the same document with an
    // empty name in front.
    EXPECT_EQ(run(read, "zarvo://self/history_read_jsonp").document, "({ \"hosts\": [] })");

    // The host arrives as a"b\c after URL decoding and is stored like that. Escaping happens when
    // the history is read, which is why the list below shows it with backslashes.
    const Answer added = run(add, "zarvo://self/history_add?host=a%22b%5Cc");
    EXPECT_TRUE(added.result);
    EXPECT_EQ(added.document, homePageLogo);
    EXPECT_EQ(added.mimeType, "image/png");
    run(add, "zarvo://self/history_add?host=dev2&name=other.png");
    // The oldest host comes first here, whereas the discover page lists the newest first.
    EXPECT_EQ(run(read, "zarvo://self/history_read_jsonp").document, "({ \"hosts\": [\"a\\\"b\\\\c\", \"dev2\"] })");

    const Answer noHost = run(add, "zarvo://self/history_add");
    EXPECT_FALSE(noHost.result);
    EXPECT_EQ(noHost.document, "(none)");
    EXPECT_TRUE(log_.contains("No host specified"));
}

TEST_F(HomePageCommandsTest, PrivateModeRecordsNoHostAndStoresNoHomePage)
{
    useSkin("enablePrivateMode=1\n");
    HistoryAddCommand add;
    SetHomePageCommand set;
    // The answers are collected first and checked after the skin is restored, so private mode is
    // off again before anything is compared.
    const Answer logoAnswer = run(add, "zarvo://self/history_add?host=dev1");
    // Outside private mode a request without a host fails. Here it gets the logo as well, since
    // there is nothing to record anyway.
    const Answer noHost = run(add, "zarvo://self/history_add");
    // Counts as handled although it gives no document; the missing file below shows that nothing
    // was stored.
    const Answer stored = run(set, "zarvo://self/set_home_page?url=http%3A%2F%2Fa");
    useSkin("");
    EXPECT_EQ(logoAnswer.document, homePageLogo);
    EXPECT_EQ(noHost.document, homePageLogo);
    std::list<std::string> hosts;
    MagicHistory::accessInstance()->allHosts(hosts);
    EXPECT_TRUE(hosts.empty());
    EXPECT_TRUE(stored.result);
    EXPECT_EQ(stored.document, "(none)");
    EXPECT_FALSE(boost::filesystem::exists(data_.file("homepage.txt")));
}

TEST_F(HomePageCommandsTest, SetHomePageHonoursCreateOnlyAndAnswersScripts)
{
    SetHomePageCommand set;
    EXPECT_EQ(run(set, "zarvo://self/set_home_page").document, "E=Parameter Missing (2000002)");
    // The flag has no value here and "1" further down, so its presence is what counts. It keeps an
    // existing home page but does not prevent the first one from being written.
    EXPECT_EQ(run(set, "zarvo://self/set_home_page?url=http%3A%2F%2Ffirst&create_only").document, "SET");
    EXPECT_EQ(homePageFile(), "http://first") << "create_only writes a missing file";
    run(set, "zarvo://self/set_home_page?url=http%3A%2F%2Fsecond&create_only=1");
    EXPECT_EQ(homePageFile(), "http://first");
    // A callback switches to the JSONP template, and a dotted name is allowed.
    const Answer script = run(set, "zarvo://self/set_home_page?url=http%3A%2F%2Fthird&callback=cb.x");
    EXPECT_EQ(homePageFile(), "http://third");
    EXPECT_EQ(script.document, "cb.x(SET)");
    // The unusable callback name is dropped, but its presence still selects the JSONP template,
    // hence the parentheses.
    EXPECT_EQ(run(set, "zarvo://self/set_home_page?url=u&callback=%3Cscript%3E").document, "(SET)");
}

TEST_F(HomePageCommandsTest, ShowHomePageAppendsTheSessionKey)
{
    ShowHomePageCommand show;
    ReadHomePageJson read;
    // With neither a stored page nor one from the skin, the redirect falls back to the discover
    // page, while the JSON answer stays empty and leaves the choice to its reader.
    EXPECT_EQ(run(show, "zarvo://self/show_home_page").document, "R zarvo://self/discover");
    EXPECT_EQ(run(read, "zarvo://self/read_homepage_jsonp?callback=cb").document, "cb({ \"homepage\": \"\" })");

    const std::shared_ptr<TestSession> session = TestSession::create();
    SetHomePageCommand set;
    const struct
    {
        const char* stored;
        const char* url;
        const char* redirect;
    } rows[] = {
        {" http://dev/a \r\n", "zarvo://self/show_home_page?session_key=k1", "R zarvo://dev/a?session_key=k1"},
        {"https://dev/a?b=c", "zarvo://self/show_home_page?session_key=k1", "R zarvo://dev/a?b=c&session_key=k1"},
        {"dev/a", "http://self/show_home_page", "R http://dev/a"},
    };
    for (const auto& row : rows) {
        // The page is stored with the session's own key, since otherwise the redirect would not
        // pass on k1. Encoding keeps the blanks, line ends and "&" of the stored text inside the
        // one parameter.
        run(set, "zarvo://self/set_home_page?session_key=test-session-key&url=" + HttpUtils::urlencode(row.stored),
            session);
        EXPECT_EQ(run(show, row.url).document, row.redirect) << row.stored;
    }
    // The JSON answer takes the scheme of the request as well, and the quotes in the address are
    // escaped.
    writeHomePage("http://dev/\"x\"");
    const Answer json = run(read, "zarvo://self/read_homepage_jsonp");
    EXPECT_EQ(json.document, "({ \"homepage\": \"zarvo://dev/\\\"x\\\"\" })");
    EXPECT_EQ(json.mimeType, "application/json");
}

// Any page can load "/set_home_page": the key goes only to the default home
// page and to one that a request with the session's key stored.
TEST_F(HomePageCommandsTest, TheSessionKeyGoesOnlyToAHomePageSetWithIt)
{
    const std::shared_ptr<TestSession> session = TestSession::create();
    const std::string setUrl = "zarvo://self/set_home_page?url=https%3A%2F%2Fdev%2Fa";
    // This key proves that the setting request belongs to the session. The k1 in the expected
    // redirects is another value, the one handed to "/show_home_page", so the two roles cannot be
    // mixed up.
    const std::string rightKey = "&session_key=test-session-key";
    const std::string keyed = "R zarvo://dev/a?session_key=k1";
    const std::string keyless = "R zarvo://dev/a";
    // The standing gained by a keyed request belongs to the page stored then. Setting even the
    // same address again without the key loses it, and so does a change of the file by other
    // means. A keyless create_only that finds a file writes nothing and so takes nothing away.
    const struct
    {
        const char* what;
        std::vector<std::string> sets; // "/set_home_page" requests, in order
        const char* written;           // then written straight into the file, when not null
        std::string redirect;
    } rows[] = {
        {"no home page: the discover page", {}, nullptr, "R zarvo://self/discover?session_key=k1"},
        {"a file of an earlier version", {}, "https://dev/a", keyless},
        {"set without key", {setUrl}, nullptr, keyless},
        {"set with an empty key", {setUrl + "&session_key="}, nullptr, keyless},
        {"set with a wrong key", {setUrl + "&session_key=test-session-ke"}, nullptr, keyless},
        {"set with the key", {setUrl + rightKey}, nullptr, keyed},
        {"set with the encoded key", {setUrl + "&session_key=test%2Dsession%2Dkey"}, nullptr, keyed},
        {"set with the key, then without", {setUrl + rightKey, "zarvo://self/set_home_page?url=https%3A%2F%2Fdev%2Fa"},
         nullptr, keyless},
        {"set with the key, then another without",
         {setUrl + rightKey, "zarvo://self/set_home_page?url=https%3A%2F%2Fattacker.invalid%2Fcollect"}, nullptr,
         "R zarvo://attacker.invalid/collect"},
        {"set with the key, then a keyless create_only that writes nothing",
         {setUrl + rightKey, "zarvo://self/set_home_page?url=https%3A%2F%2Fattacker.invalid&create_only"}, nullptr,
         keyed},
        {"set with the key, then the file changed", {setUrl + rightKey}, "https://attacker.invalid/collect",
         "R zarvo://attacker.invalid/collect"},
        {"set without key, then with it", {setUrl, setUrl + rightKey}, nullptr, keyed},
    };
    ShowHomePageCommand show;
    SetHomePageCommand set;
    for (const auto& row : rows) {
        // Both files go before each row. A home page or a .keyed file left by the row before would
        // decide the next result.
        boost::filesystem::remove_all(data_.file("homepage.txt"));
        boost::filesystem::remove_all(data_.file("homepage.txt.keyed"));
        // The answer is "SET" even with a wrong or missing key: such a request is not refused, it
        // just does not earn the page the key.
        for (const std::string& url : row.sets)
            EXPECT_EQ(run(set, url, session).document, "SET") << row.what;
        // Has to follow the requests, because it stands for a later change to what they stored.
        if (row.written)
            writeHomePage(row.written);
        EXPECT_EQ(run(show, "zarvo://self/show_home_page?session_key=k1", session).document, row.redirect)
            << row.what;
    }
}

TEST_F(HomePageCommandsTest, TheSkinsHomePageServesWithoutAFile)
{
    useSkin("", "https://portal.zarvo.invalid/start");
    ShowHomePageCommand show;
    // Taken while the skin with the default page is active and checked after switching back.
    const Answer answer = run(show, "zarvo://self/show_home_page?session_key=k1");
    useSkin("");
    EXPECT_EQ(answer.document, "R zarvo://portal.zarvo.invalid/start?session_key=k1") << "the default takes the key";

    // A directory under the file's name exists but cannot be read as a file. The skin has no
    // default page any more at this point, so the fallback is the discover page, with a log entry
    // about the failed read.
    boost::filesystem::create_directory(data_.file("homepage.txt"));
    EXPECT_EQ(run(show, "zarvo://self/show_home_page").document, "R zarvo://self/discover");
    EXPECT_TRUE(log_.contains("Could not read homepage file"));
}

TEST_F(HomePageCommandsTest, AddPrefixPutsTheRequestSchemeInFront)
{
    const struct
    {
        const char* request;
        const char* url;
        bool result;
        const char* prefixed;
    } rows[] = {
        {"zarvo://self/x", "http://a/b", true, "zarvo://a/b"},
        {"https://self/x", "a/b://c", true, "https://c"},
        {"zarvo://self/x", "a/b", true, "zarvo://a/b"},
        {"no scheme", "http://a/b", false, "http://a/b"},
    };
    for (const auto& row : rows) {
        auto request = context(row.request);
        // addPrefix changes its argument in place, so each row works on a copy.
        std::string url = row.url;
        EXPECT_EQ(row.result, ShowHomePageCommand::addPrefix(*request, url)) << row.request;
        EXPECT_EQ(row.prefixed, url) << row.request;
    }
}

TEST_F(HomePageCommandsTest, DiscoverShowsTheFiveNewestHostsAndTheHomePage)
{
    DiscoverCommand discover;
    // The device list is empty because the configuration turns local discovery off, and nothing is
    // stored yet, so the bars follow one another.
    EXPECT_EQ(run(discover, "zarvo://self/discover").document, "D |Available local devices|||");
    // Eight visits exceed the limit of five: the page shows dev8 down to dev4 and leaves out dev3
    // to dev1.
    for (int host = 1; host <= 8; ++host)
        MagicHistory::accessInstance()->visitHost("dev" + std::to_string(host));
    writeHomePage("http://home/");
    EXPECT_EQ(run(discover, "zarvo://self/discover").document,
              "D |Available local devices||zarvo://home/|dev8,dev7,dev6,dev5,dev4,");
}

TEST_F(HomePageCommandsTest, DiscoverWithAclAsksForALoginFirst)
{
    DiscoverWithAclCommand discover;
    const std::shared_ptr<TestSession> session = TestSession::create();
    // The acl=x of the request has no effect: both answers show jeps, before and after the login.
    auto loggedOut = context("zarvo://self/discover_acl?acl=x", false, session);
    // Showing the login form counts as success, not as a refused request. The form is given the
    // path of this command.
    EXPECT_TRUE(discover.execute(*loggedOut));
    EXPECT_EQ(response(), "L jeps|/discover_acl");
    // Changes the same session object that the second context is built with, so the login is the
    // one difference between the two requests.
    session->setLoggedIn(true);
    auto loggedIn = context("zarvo://self/discover_acl?acl=x", false, session);
    EXPECT_TRUE(discover.execute(*loggedIn));
    EXPECT_EQ(response(), "D jeps|Available local devices|||");
}

// Needs no fixture, as the check is a static function that looks at nothing but the id. Letters,
// digits, "-", "_" and "." pass in the samples. The empty id and those with blanks, slashes,
// colons, markup, line feeds or non-ASCII bytes are left out of the list.
TEST(DiscoverCommandTest, OnlyIdsThatCanBeHostsAreListed)
{
    for (const char* id : {"lan-device", "cam_1.example", "A0"})
        EXPECT_TRUE(DiscoverCommand::isListableDeviceId(id)) << id;
    for (const char* id : {"", "a b", "x\"><script>", "a/b", "a:80", "\xc3\xa9", "a\nb", "<b>"})
        EXPECT_FALSE(DiscoverCommand::isListableDeviceId(id)) << id;
}

} // namespace
} // namespace zarvo
