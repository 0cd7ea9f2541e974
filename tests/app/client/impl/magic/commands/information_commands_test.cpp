// The about, help, log list, page log and feature commands.
#include "app/client/impl/magic/commands/about_command.h"
#include "app/client/impl/magic/commands/feature_enabled_command.h"
#include "app/client/impl/magic/commands/help_command.h"
#include "app/client/impl/magic/commands/install_skin_json_command.h"
#include "app/client/impl/magic/commands/log_json_command.h"
#include "app/client/impl/magic/commands/logs_command.h"

#include "app/client/impl/magic/magic_command_registry.h"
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

// The content installed as images/logo.png; the feature test recognises the logo answer by it.
const std::string informationLogo = "PNG-logo";

class InformationCommandsTest : public ::testing::Test, public zarvo_test::MagicRequests
{
protected:
    static void SetUpTestSuite() { useSkin(""); }
    // Templates print their parameters between bars, so one string comparison covers a whole page.
    // The extra configuration goes last, after the common settings.
    static void useSkin(const std::string& moreConfiguration)
    {
        zarvo_test::useTestSkin({{"error.tpt", "E=${_error_header}"},
                                 {"about.tpt", "ABOUT ${email}|${domain}"},
                                 {"help.tpt", "HELP ${magic}|@keys(k, commands)@foreach (k) {${.},}"},
                                 {"logs.tpt", "LOGS ${title}|${magic}|@foreach (logfiles) {${.},}"}},
                                "deviceDriverInstallation=always\ndisableLocalDiscovery=1\nlogSetting=*.trace\n"
                                "urlPortalDomain=portal.zarvo.invalid\n" +
                                    moreConfiguration,
                                {{"images/logo.png", informationLogo}});
    }
    InformationCommandsTest() { Environment::accessInstance()->setZarvoUserDataDir(data_.path()); }
    // The data directory is set for the whole process, so it is reset before data_ is destroyed.
    ~InformationCommandsTest() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    // This overload hides the inherited run, hence the qualified call; it adds the fixture's
    // session to each request.
    Answer run(MagicCommand& command, const std::string& url) { return MagicRequests::run(command, url, session_); }

    ConfigurationTestDir data_;
    std::shared_ptr<TestSession> session_ = TestSession::create();
    LogCapture log_;
};

TEST_F(InformationCommandsTest, AboutShowsTheLoggedInUserAndTheDomain)
{
    AboutCommand about;
    // An email is remembered from the start, yet the page must not show it until the session is
    // logged in.
    session_->setLastUsedEmail("a@zarvo.invalid");
    EXPECT_EQ(run(about, "zarvo://self/about").document, "ABOUT (not logged in)|portal.zarvo.invalid");
    session_->setLoggedIn(true);
    EXPECT_EQ(run(about, "zarvo://self/about").document, "ABOUT a@zarvo.invalid|portal.zarvo.invalid");
}

TEST_F(InformationCommandsTest, HelpListsTheVisibleCommandsInPathOrder)
{
    // Cleaning up on both sides of the request keeps the list independent of registry state from
    // earlier tests and leaves none for later ones.
    MagicCommandRegistry::cleanup();
    HelpCommand help;
    const std::string page = run(help, "zarvo://self/help").document;
    MagicCommandRegistry::cleanup();
    // Commands such as /log_jsonp, /feature_enabled and /install_skin, which other tests here run,
    // are absent: the help page leaves them out.
    EXPECT_EQ(page, "HELP zarvo://self|/about,/discover,/help,/install/existing/form,/install/signup,/login/form,"
                    "/logout,/logs,/probe,/prompt_submit_report,/show_home_page,/show_image,");
}

TEST_F(InformationCommandsTest, LogsListsTheTextFilesOnly)
{
    LogsCommand logs;
    EXPECT_FALSE(run(logs, "zarvo://self/logs").result) << "no logs directory";
    // A directory whose name ends in .txt shows that the extension alone does not put an entry on
    // the list.
    boost::filesystem::create_directories(data_.file("logs/dir.txt"));
    // "b.txt" is created before "a.txt", so the expected order has to come from sorting and not
    // from creation. "c.log" has the wrong extension.
    for (const char* name : {"b.txt", "a.txt", "c.log"})
        std::ofstream(data_.file(std::string("logs/") + name)) << "x";
    EXPECT_EQ(run(logs, "zarvo://self/logs").document, "LOGS Show log files|zarvo://self/logs|a.txt,b.txt,");
}

TEST_F(InformationCommandsTest, LogJsonpLogsOneLineAtTheNamedLevel)
{
    LogJsonCommand command;
    // Level names are matched exactly: "INFO" in capitals, an unknown level and an empty one log
    // nothing. The caller cannot tell, because the answer is "cb({})" in each case.
    const struct
    {
        const char* level;
        bool logged;
    } rows[] = {{"trace", true}, {"debug", true}, {"info", true}, {"warn", true},
                {"error", true}, {"INFO", false}, {"fatal", false}, {"", false}};
    for (const auto& row : rows) {
        log_.clear();
        const Answer answer =
            run(command, std::string("zarvo://self/log_jsonp?callback=cb&string=hi&level=") + row.level);
        EXPECT_EQ(answer.document, "cb({})") << row.level;
        EXPECT_EQ(answer.mimeType, "application/json");
        EXPECT_EQ(row.logged, log_.contains("SELF_LOG: hi")) << row.level;
    }
    log_.clear();
    // The string decodes to "a", a line break and "[0] ERROR forged". The break must be written as
    // the four characters \x0A, or the rest would look like a log entry of its own. Finding the
    // whole text in exactly one line proves that it was kept together.
    run(command, "zarvo://self/log_jsonp?level=warn&string=a%0A%5B0%5D%20ERROR%20forged");
    EXPECT_EQ(log_.linesContaining("SELF_LOG: a\\x0A[0] ERROR forged").size(), 1u);
    EXPECT_FALSE(log_.contains("SELF_LOG: a\n"));
    // Without a string there is nothing to log, and the answer is the error page instead of JSON.
    EXPECT_EQ(run(command, "zarvo://self/log_jsonp?level=warn").document, "E=Parameter Missing (2000002)");
}

TEST_F(InformationCommandsTest, FeatureEnabledAnswersTheLogoOrFails)
{
    FeatureEnabledCommand command;
    // The page that asks learns the result from whether an image arrives: an enabled feature
    // answers the logo, while an unknown or missing name fails with an empty document.
    const struct
    {
        const char* query;
        bool enabled;
    } rows[] = {{"feature=foo", true}, {"feature=sso", true}, {"feature=bar", false}, {"", false}};
    for (const auto& row : rows) {
        const Answer answer = run(command, std::string("zarvo://self/feature_enabled?") + row.query);
        EXPECT_EQ(row.enabled, answer.result) << row.query;
        EXPECT_EQ(answer.document, row.enabled ? informationLogo : "") << row.query;
        EXPECT_EQ(answer.mimeType, row.enabled ? "image/png" : "image/jpeg") << row.query;
    }
    EXPECT_TRUE(log_.contains("No feature name specified to /feature_enabled"));

    // The command is built while single sign-on is off and asked after it has been switched on. It
    // still refuses, so the setting is read when the command is constructed and a later change of
    // skin does not reach an existing object.
    useSkin("useSingleSignOn=0\n");
    FeatureEnabledCommand withoutSso;
    useSkin("useSingleSignOn=1\n");
    EXPECT_FALSE(run(withoutSso, "zarvo://self/feature_enabled?feature=sso").result);
}

TEST_F(InformationCommandsTest, InstallSkinAnswersStatusZero)
{
    InstallSkinJsonCommand command;
    // The value "x" is no usable address, and the status is still 0: the answer does not depend on
    // fetching a skin.
    EXPECT_EQ(run(command, "zarvo://self/install_skin?url=x&callback=cb").document, "cb({ \"status\": 0 })");
    const Answer plain = run(command, "zarvo://self/install_skin?url=x");
    // Without a callback the parentheses stay, so the text is still a valid script expression.
    EXPECT_EQ(plain.document, "({ \"status\": 0 })");
    EXPECT_EQ(plain.mimeType, "application/json");
    EXPECT_EQ(run(command, "zarvo://self/install_skin").document, "E=Parameter Missing (2000002)");
}

} // namespace
} // namespace zarvo
