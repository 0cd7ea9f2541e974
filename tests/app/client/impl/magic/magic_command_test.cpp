/*
 * Tests what the commands share: the checks for mandatory and port parameters, JSONP answers, the
 * registry and the recognition of magic URLs. A small command with two mandatory parameters stands
 * in for a real one, and the requests are built by the fixture's base class, which also holds the
 * last response. The data directory and skin serve the whole suite, while the log capture is new
 * for each test. The registry is process-wide, so its test empties it before and after use.
 */
#include "app/client/impl/magic/magic_command.h"

#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/magic_requests.h"
#include "support/log_capture.h"
#include "support/test_skin.h"
#include "util/data_chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace zarvo {
namespace {

// A command of the form-posting kind: "email" and "password" are mandatory.
class LoginLikeCommand : public MagicCommand
{
public:
    // The path can be chosen so that the registry test can register the same class under many
    // names.
    explicit LoginLikeCommand(const std::string& path = "/login/execute")
        : MagicCommand(path, "Action for logging in", "page.tpt", true)
    {
        // The order matters: the checks report the first parameter that fails, so a request with
        // neither parameter is answered with "email".
        mandatoryParameters_ = {"email", "password"};
    }
    bool execute(MagicContext& context) override { return render(context); }
};

class MagicCommandTest : public ::testing::Test, public zarvo_test::MagicRequests
{
protected:
    static void SetUpTestSuite()
    {
        // A static local lives until the process ends, so the directory outlasts each fixture
        // object and data_ stays valid for all tests of the suite.
        static ConfigurationTestDir data;
        data_ = &data;
        zarvo_test::useTestSkin({{"error.tpt", "E=${_error_header}"}, {"page.tpt", "P=${email}"}},
                                "disableLocalDiscovery=1\nlogSetting=*.trace\n");
    }
    MagicCommandTest() { Environment::accessInstance()->setZarvoUserDataDir(data_->path()); }
    ~MagicCommandTest() override { Environment::accessInstance()->setZarvoUserDataDir(""); }


    static ConfigurationTestDir* data_;
    LogCapture log_;
};

ConfigurationTestDir* MagicCommandTest::data_ = nullptr;

TEST_F(MagicCommandTest, MandatoryParametersArePresentAndNotEmpty)
{
    LoginLikeCommand command;
    const struct
    {
        const char* query;
        // This field and the next two are the result, event code and detail of the check that asks
        // only for presence. The last three fields are the same for the check that also refuses
        // empty values.
        bool present;
        int code;
        const char* text;
        bool nonEmpty;
        // An absent parameter gives 2000002 in both checks. A parameter that is present but empty
        // passes the first check and gives 2000064 in the second.
        int emptyCode;
        const char* emptyText;
    } rows[] = {
        {"password=p", false, 2000002, "email", false, 2000002, "email"},
        {"", false, 2000002, "email", false, 2000002, "email"},
        {"email=a", false, 2000002, "password", false, 2000002, "password"},
        {"email=&password=p", true, 0, "", false, 2000064, "email"},
        {"email=a&password=", true, 0, "", false, 2000064, "password"},
        {"email=a&password=p", true, 0, "", true, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        auto request = context(std::string("zarvo://self/login/execute?") + row.query);
        // On success the rows expect 0 and an empty text, which are the values set here, so a
        // check that passes must report no code and no detail.
        int code = 0;
        std::string text;
        EXPECT_EQ(row.present, command.validateMandatoryInput(*request, code, text));
        EXPECT_EQ(row.code, code);
        EXPECT_EQ(row.text, text);
        // Both outputs are cleared so that the second check cannot pass on what the first one left
        // behind.
        code = 0;
        text.clear();
        EXPECT_EQ(row.nonEmpty, command.validateMandatoryInputNoEmptyParams(*request, code, text));
        EXPECT_EQ(row.emptyCode, code);
        EXPECT_EQ(row.emptyText, text);
        EXPECT_EQ("(none)", response()) << "these forms answer nothing";
    }
}

TEST_F(MagicCommandTest, AMissingParameterIsAnsweredWithTheErrorPage)
{
    LoginLikeCommand command;
    auto page = context("zarvo://self/login/execute?password=p");
    EXPECT_FALSE(command.validateMandatoryInput(*page));
    EXPECT_EQ("E=Parameter Missing (2000002)", response());
    // With a path ending in ".json" the same failure is answered as a JSON object that names the
    // missing parameter.
    auto json = context("zarvo://self/login/execute.json?password=p");
    EXPECT_FALSE(command.validateMandatoryInput(*json));
    EXPECT_NE(std::string::npos, response().find("\"detail\" : \"email\"")) << response();
    // An empty email counts as present, so the command runs and its page shows the empty value.
    auto good = context("zarvo://self/login/execute?email=&password=p");
    EXPECT_TRUE(command.validateMandatoryInput(*good));
    EXPECT_TRUE(command.execute(*good));
    EXPECT_EQ("P=", response());
}

TEST_F(MagicCommandTest, PortParameters)
{
    LoginLikeCommand command;
    // The rows cover both ends of the 16-bit range, with 65536 as the first value too large, and
    // input that is not entirely a number, such as "80a" or a leading blank.
    const struct
    {
        const char* query;
        bool read;
        uint16_t port;
    } rows[] = {
        {"port=8080", true, 8080}, {"port=%2B80", true, 80},  {"port=-1", true, 65535}, {"port=0", true, 0},
        {"port=65535", true, 65535}, {"port=65536", false, 7}, {"port=80a", false, 7}, {"port=", false, 7},
        {"port=%2080", false, 7},  {"other=80", false, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        auto request = context(std::string("zarvo://self/x?") + row.query);
        // The value 7 appears in no query, so finding it afterwards proves that a failed read
        // leaves the caller's port alone.
        uint16_t port = 7;
        EXPECT_EQ(row.read, command.readPortParameter(*request, port, "port"));
        EXPECT_EQ(row.port, port);
        // A failed read has already written the error page, so the caller needs to write none. A
        // successful one writes nothing.
        EXPECT_EQ(row.read ? "(none)" : "E=Invalid port number (2000016)", response());
    }
    EXPECT_TRUE(log_.contains("Bad port number input: "));
}

TEST_F(MagicCommandTest, JsonpAnswersCallOnlyScriptIdentifiers)
{
    // A callback may be several identifiers joined by single dots. An empty part, as in "a..b" or
    // "a.", a leading digit or any other character drops the whole name, and the answer is then
    // the bare "({...})".
    const struct
    {
        const char* query;
        const char* mimeType;
        const char* answer;
    } rows[] = {
        {"callback=jQuery1_2.done$", "application/json", "jQuery1_2.done$({\"a\":1})"},
        {"", "application/json", "({\"a\":1})"},
        {"callback=", "text/html", "({\"a\":1})"},
        {"callback=alert(1)%3Bf", "text/html", "({\"a\":1})"},
        {"callback=a..b", "text/html", "({\"a\":1})"},
        {"callback=a.", "text/html", "({\"a\":1})"},
        {"callback=1a", "text/html", "({\"a\":1})"},
        {"callback=%3C%2Fscript%3E", "text/html", "({\"a\":1})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        auto request = context(std::string("zarvo://self/x?") + row.query);
        EXPECT_TRUE(MagicCommand::writeJsonp(*request, "{\"a\":1}", row.mimeType));
        EXPECT_EQ(row.answer, response());
        std::string mimeType;
        // The type is passed through as given and does not depend on whether the callback was
        // accepted.
        EXPECT_TRUE(request->getMimeType(mimeType));
        EXPECT_EQ(row.mimeType, mimeType);
    }
    // The longest accepted callback has 128 characters; with one more it is refused as a whole and
    // not cut short.
    const std::string longest(128, 'a');
    EXPECT_EQ(longest, MagicCommand::jsonpCallback(*context("zarvo://self/x?callback=" + longest)));
    EXPECT_EQ("", MagicCommand::jsonpCallback(*context("zarvo://self/x?callback=" + longest + "a")));
    EXPECT_TRUE(log_.contains("Ignoring JSONP callback that is not a script identifier"));
}

TEST_F(MagicCommandTest, TheRegistryLooksUpExactPathsAndSortsThem)
{
    // An earlier use may already have filled the registry. Emptying it makes the next instance()
    // call fill it again, so that the message is logged while this test's capture is listening.
    MagicCommandRegistry::cleanup();
    MagicCommandRegistry& registry = MagicCommandRegistry::instance();
    EXPECT_TRUE(log_.contains("Magic command registry populated, cmd count is "));
    std::list<MagicCommand*> populated;
    registry.getCommands(populated);
    // The paths that the registry registers by itself are collected first, so the expected list
    // does not depend on which commands those are. The set also drops paths that the test adds a
    // second time.
    std::set<std::string> expected;
    for (MagicCommand* command : populated)
        expected.insert(command->path());
    const char* paths[] = {"/show_template", "/install_html_dd", "/discover_acl", "/install/signup/execute",
                           "/about",         "/discover",        "/install/form", "/install/signup",
                           "/check_for_update_jsonp"};
    expected.insert(std::begin(paths), std::end(paths));
    // Each path is registered through a unique_ptr, which hands ownership to the registry. A path
    // that is already there is replaced and does not appear twice.
    for (const char* path : paths)
        registry.add(std::unique_ptr<MagicCommand>(new LoginLikeCommand(path)));
    // The raw pointer is kept only to compare identities. The registry owns the object, so the
    // pointer must not be used after cleanup.
    auto* replacement = new LoginLikeCommand("/about");
    registry.add(std::unique_ptr<MagicCommand>(replacement));
    EXPECT_EQ(replacement, registry.getCommand("/about")) << "the last registration wins";
    // A lookup folds no case, strips no trailing slash and adds no leading one.
    for (const char* miss : {"/ABOUT", "/about/", "about", ""})
        EXPECT_EQ(nullptr, registry.getCommand(miss)) << miss;

    LoginLikeCommand outside("/zzz_kept_first");
    // The list is not cleared by getCommands: the command already in it is kept and ends up last,
    // where its path belongs in the order. It is a local object that the registry never owns.
    std::list<MagicCommand*> commands = {&outside};
    registry.getCommands(commands);
    std::vector<std::string> sorted;
    for (MagicCommand* command : commands)
        sorted.push_back(command->path());
    // A std::set orders its strings by bytes, a prefix first.
    std::vector<std::string> inOrder(expected.begin(), expected.end());
    inOrder.push_back("/zzz_kept_first");
    EXPECT_EQ(inOrder, sorted);
    EXPECT_LT(std::find(sorted.begin(), sorted.end(), "/install/signup/execute"),
              std::find(sorted.begin(), sorted.end(), "/install_html_dd"))
        << "\"/\" sorts before \"_\"";

    MagicCommandRegistry::cleanup();
    EXPECT_TRUE(log_.contains("Magic command registry emptied"));
    // Calling instance() fills a new registry, which may have an "/about" of its own. The cast
    // therefore asks whether the test's class is still there and not whether the path is missing.
    EXPECT_EQ(nullptr, dynamic_cast<LoginLikeCommand*>(MagicCommandRegistry::instance().getCommand("/about")))
        << "the added commands went with the registry";
}

TEST_F(MagicCommandTest, UrlTests)
{
    // The two kinds exclude each other in these rows. The host must be exactly "self" in lower
    // case, while a port does not matter. A hosted URL needs something after the slash that
    // follows the prefix, so the bare prefix does not count.
    const struct
    {
        const char* url;
        bool hosted;
        bool magic;
    } rows[] = {
        {"zarvo://self/about", false, true},
        {"zarvo://SELF/about", false, false},
        {"zarvo://self:99/x", false, true},
        {"http://127.0.0.1:8081/zarvo/hosted_plugin/a", true, false},
        {"http://127.0.0.1:8081/zarvo/hosted_plugin/", false, false},
        {"http://127.0.0.1:8081/zarvo/hosted_plugin", false, false},
        {"http://127.0.0.1:8081/zarvo/hosted_pluginx/a", false, false},
        {"zarvo:///x", false, false},
        {"no url", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.hosted, MagicCommand::isHostedMagic(row.url)) << row.url;
        EXPECT_EQ(row.magic, MagicCommand::isMagic(row.url)) << row.url;
    }
}

} // namespace
} // namespace zarvo
