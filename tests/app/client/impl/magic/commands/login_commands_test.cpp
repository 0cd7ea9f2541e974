// The login, logout, profile, sign-up and reset commands against a scripted
// session and the scripted portal.
#include "app/client/impl/magic/commands/logout_command.h"
#include "app/client/impl/magic/commands/perform_create_profile_command.h"
#include "app/client/impl/magic/commands/perform_login_command.h"
#include "app/client/impl/magic/commands/perform_signup_command.h"
#include "app/client/impl/magic/commands/prompt_create_profile_command.h"
#include "app/client/impl/magic/commands/prompt_create_profile_existing_user_command.h"
#include "app/client/impl/magic/commands/prompt_create_profile_invite_command.h"
#include "app/client/impl/magic/commands/prompt_login_command.h"
#include "app/client/impl/magic/commands/prompt_signup_command.h"
#include "app/client/impl/magic/commands/reset_password_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/session/zarvo_session.h"
#include "base/environment.h"
#include "crypto/cert_file_cache.h"
#include "crypto/certificate_store.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/magic_requests.h"
#include "support/scripted_portal.h"
#include "support/startup_external_peer.h"
#include "support/test_session.h"
#include "support/test_skin.h"
#include "support/test_util.h"
#include "util/event.h"
#include "util/http_utils.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <map>

namespace zarvo {
namespace {

using zarvo_test::ScriptedPortal;

// The portal paths that the commands post to. The tests use them to script an answer, and one also
// compares the first with the path received.
const std::string registerPath = "/service/register";
const std::string signupPath = "/service/signup";

// One scripted portal serves the whole suite, while the session, the data directory and the log
// capture are new for each test. The skin belongs to the suite as well, so a test that installs a
// different one has to put the common one back before it ends.
class LoginCommandsTest : public ::testing::Test, public zarvo_test::MagicRequests
{
protected:
    static void SetUpTestSuite()
    {
        // The portal must be started before useSkin(""), because the skin's basestation.txt takes
        // its content from the portal's host(). The result of start() is kept and asserted in
        // SetUp, where a failure is reported for each test with its cause.
        portal_ = new ScriptedPortal;
        portalStarted_ = portal_->start();
        useSkin("");
    }
    static void TearDownTestSuite()
    {
        delete portal_;
        portal_ = nullptr;
    }

    // Also the default argument of useSkin, so it is evaluated at each call and needs a portal
    // that exists.
    static std::string ourPortal() { return portal_->host(); }
    // The probe succeeds at once: no row here waits for the network. With an
    // empty basestation the skin names no portal.
    static void useSkin(const std::string& moreConfiguration, const std::string& basestation = ourPortal())
    {
        // Each page starts with a letter or word of its own and prints its parameters between
        // bars. A test can thus tell from the text which template answered and with what values.
        std::map<std::string, std::string> templates = {
            {"basestation.txt", basestation},
            {"error.tpt", "E=${_error_header}|${_error_body}"},
            {"prompt_login.tpt", "L ${prev_url}|@foreach (emails) {${.},}|${action}"},
            {"perform_login.tpt", "PL"},
            {"logout.tpt", "O ${login_url}"},
            {"redirect.tpt", "R ${_url}"},
            {"prompt_create_profile.tpt", "C ${action}|${min_password_length}|${prev_url}"},
            {"prompt_create_profile_invite.tpt", "I ${action}|${min_password_length}|${prev_url}"},
            {"prompt_create_profile_existing_user.tpt", "X ${action}|${min_password_length}|${prev_url}"},
            {"prompt_signup.tpt", "S ${action}|${min_password_length}|${prev_url}"},
            {"signed_up.tpt", "SIGNED"}};
        // The file is left out altogether instead of being written empty, so commands meet a skin
        // in which basestation.txt does not exist.
        if (basestation.empty())
            templates.erase("basestation.txt");
        zarvo_test::useTestSkin(
            templates,
            "deviceDriverInstallation=always\ndisableLocalDiscovery=1\nenablePrivateMode=0\n"
            "disableReachabilityProbe=1\nlogSetting=*.trace\n" +
                moreConfiguration);
    }

    void SetUp() override
    {
        ASSERT_TRUE(portalStarted_) << portal_->startFailure();
        // Hands the portal this test's data directory. Tests that switch directories call it again
        // with the other path and must return to data_ afterwards.
        portal_->beginTest(data_.path());
    }
    void TearDown() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    // The expected flag is the return value of execute(), not the success of the login: a refused
    // password is still an answered request and counts as true. False is for commands that produce
    // no answer at all.
    std::string run(MagicCommand& command, const std::string& url, bool expected = true)
    {
        return run(command, url, session_, expected);
    }
    // Takes the session as an argument, so that a test can use a real ZarvoSession in place of the
    // scripted one.
    std::string run(MagicCommand& command, const std::string& url, const std::shared_ptr<SessionInterface>& session,
                    bool expected = true)
    {
        auto request = context(url, false, session);
        EXPECT_EQ(expected, command.execute(*request)) << url;
        return response();
    }

    // Every file of the store's user part, by name, with its content.
    static std::map<std::string, std::string> userFiles(const std::string& dataDir)
    {
        // Keyed by file name with the content as value, so comparing two such maps reveals an
        // added, removed, renamed or changed file at once. The directory must exist, since the
        // iterator throws otherwise.
        std::map<std::string, std::string> files;
        for (const auto& entry : boost::filesystem::directory_iterator(dataDir + "/users"))
            files[entry.path().filename().string()] = readFile(entry.path().string());
        return files;
    }

    static ScriptedPortal* portal_;
    static bool portalStarted_;
    ConfigurationTestDir data_;
    // Tables replace this object for each row, which brings the recorded logins and their count
    // back to zero.
    std::shared_ptr<TestSession> session_ = TestSession::create();
    LogCapture log_;
};

ScriptedPortal* LoginCommandsTest::portal_ = nullptr;
bool LoginCommandsTest::portalStarted_ = false;

TEST_F(LoginCommandsTest, LoginFormListsTheProfilesAndOnlyTheGuestInPrivateMode)
{
    CertificateStore store;
    // The profiles are created out of order, so the sorted list on the page has to come from the
    // command.
    for (const char* id : {"zed@zarvo.invalid", "guest", "amy@zarvo.invalid"})
        ASSERT_EQ(CertListUser(store, true).createSelfSignedKeyPair("", id, "secret", true), CertFileCache::CFC_OK);
    PromptLoginCommand command;
    const std::string page = run(command, "zarvo://self/login/form");
    // A generated session id follows, so just the beginning can be compared; the profile list is
    // searched for separately.
    EXPECT_EQ(page.rfind("L /login/form?_session_id=", 0), 0u) << page;
    EXPECT_NE(page.find("|amy@zarvo.invalid,guest,zed@zarvo.invalid,|zarvo://self/login/execute"), std::string::npos)
        << page;

    // The guest is kept where it was present and is not added where it was missing: "a", "z"
    // leaves an empty list.
    const struct
    {
        std::list<std::string> names;
        std::list<std::string> left;
    } rows[] = {{{"a", "guest", "z"}, {"guest"}}, {{"a", "z"}, {}}, {{}, {}}};
    for (const auto& row : rows) {
        std::list<std::string> names = row.names;
        PromptLoginCommand::removeAllButGuest(names);
        EXPECT_EQ(row.left, names);
    }
    useSkin("enablePrivateMode=1\n");
    // The page is fetched first and checked after the common skin is back, so the check runs with
    // the suite's state already restored.
    const std::string privatePage = run(command, "zarvo://self/login/form");
    useSkin("");
    // The same three profiles are still stored; private mode changes what is listed, not what
    // exists.
    EXPECT_NE(privatePage.find("|guest,|"), std::string::npos) << privatePage;
}

TEST_F(LoginCommandsTest, GuestShortcutsComeBeforeValidation)
{
    PerformLoginCommand command;
    // The guest may come without a password, with an empty one, or as a full address. For an
    // ordinary email an empty password is an error, so these cases have to be recognised before
    // the parameters are validated. Each must reach the session under the plain name "guest".
    for (const char* query : {"email=guest", "email=guest%40zarvo.invalid&password=", "email=guest&password="}) {
        SCOPED_TRACE(query);
        const std::string answer = run(command, std::string("zarvo://self/login/execute?") + query);
        EXPECT_EQ(jsonOf(answer)["session_key"].asString(), "test-session-key") << answer;
        // An assertion rather than an expectation, because back() on an empty list is undefined.
        ASSERT_FALSE(session_->loginRequests().empty());
        EXPECT_EQ(session_->loginRequests().back().email, "guest");
        EXPECT_TRUE(session_->loginRequests().back().force);
    }
}

// Any page can load "/login/execute" by a script element and name the
// callback: no answer that a callback wraps carries the session key.
TEST_F(LoginCommandsTest, OnlyAnAnswerWithoutCallbackCarriesTheSessionKey)
{
    PerformLoginCommand command;
    // The presence of the callback parameter decides, not whether its value is usable. A dotted
    // name is accepted and wraps the answer. A decoded script tag and an empty value are dropped
    // as names, leaving "({})", but the key is still withheld. Just the last row, with no callback
    // parameter, shows it.
    const struct
    {
        const char* query;
        const char* answer;
    } rows[] = {
        {"email=guest&callback=steal", "steal({})"},
        {"email=guest%40zarvo.invalid&password=x&callback=steal", "steal({})"},
        {"email=a%40zarvo.invalid&password=secret&callback=steal", "steal({})"},
        {"email=guest&callback=a.b", "a.b({})"},
        {"email=guest&callback=%3Cscript%3E", "({})"},
        {"email=guest&callback=", "({})"},
        {"email=guest", "({\n\t\"session_key\" : \"test-session-key\"\n})"},
    };
    for (const auto& row : rows) {
        // A new session for each row makes the count below belong to that row.
        session_ = TestSession::create();
        EXPECT_EQ(run(command, std::string("zarvo://self/login/execute?") + row.query), row.answer) << row.query;
        // The login itself still takes place in each case; a callback changes what is told, not
        // what is done.
        EXPECT_EQ(session_->loginCalls(), 1) << row.query;
    }
}

TEST_F(LoginCommandsTest, LoginFailuresAnswerTheJsonError)
{
    PerformLoginCommand command;
    // The first two rows fail validation: the detail names the parameter and the session is not
    // asked, so loginCalls is 0. In the last two the session refuses. A refusal with code 0
    // becomes GENERIC_LOGIN_FAIL, and another code is passed on as it is.
    const struct
    {
        const char* query;
        bool loginResult;
        int loginCode;
        int event;
        const char* detail;
        int loginCalls;
    } rows[] = {
        {"email=a%40zarvo.invalid&password=", true, 0, Event::EMPTY_PARAMETER, "password", 0},
        {"password=x", true, 0, Event::MISSING_PARAMETERS, "email", 0},
        {"email=a%40zarvo.invalid&password=x", false, 0, Event::GENERIC_LOGIN_FAIL, "", 1},
        {"email=a%40zarvo.invalid&password=x", false, Event::PASSWORD_TOO_SHORT, Event::PASSWORD_TOO_SHORT, "", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        session_ = TestSession::create();
        session_->setLoginResult(row.loginResult, row.loginCode);
        const std::string answer = run(command, std::string("zarvo://self/login/execute?callback=cb&") + row.query);
        ASSERT_EQ(answer.rfind("cb(", 0), 0u) << answer;
        // Cutting two characters removes "cb" and leaves the parenthesised object, the same form
        // that an answer without callback has.
        const Json::Value error = jsonOf(answer.substr(2))["error"];
        EXPECT_EQ(error["event"].asInt(), row.event) << answer;
        EXPECT_EQ(error["detail"].asString(), row.detail);
        EXPECT_EQ(session_->loginCalls(), row.loginCalls);
    }
}

TEST_F(LoginCommandsTest, AnUnknownProfileIsEnrolledThenLoggedIn)
{
    // A first line of "0" means that the portal accepted; the certificate follows the message.
    // Tests for a refusal use another number there.
    portal_->script(registerPath, 200, "0\nSigned\n{CERT}");
    // The queued failure answers the first login alone. The second one, after the enrolment, gets
    // the session's normal success, which is why two login requests are expected.
    session_->queueLoginResult(false, Event::CERT_ID_NOT_FOUND);
    PerformLoginCommand command;
    // The password is sent as pw%2B1 and must arrive as "pw+1": it is decoded once, and the plus
    // sign does not become a space.
    const std::string answer = run(command, "zarvo://self/login/execute?email=new%40zarvo.invalid&password=pw%2B1");
    EXPECT_EQ(jsonOf(answer)["session_key"].asString(), "test-session-key") << answer;
    const auto logins = session_->loginRequests();
    ASSERT_EQ(logins.size(), 2u);
    // The retry must repeat the same email, password and force flag as the attempt that failed.
    for (const auto& login : logins) {
        EXPECT_EQ(login.email, "new@zarvo.invalid");
        EXPECT_EQ(login.password, "pw+1");
        EXPECT_TRUE(login.force);
    }
    ASSERT_EQ(portal_->requests().size(), 1u);
    EXPECT_EQ(portal_->requests()[0].path, registerPath);
    std::vector<std::string> ids;
    // The user store is opened anew here, so the profile is read from what the enrolment left
    // there.
    CertificateStore store;
    CertListUser(store, true).listIds(ids);
    EXPECT_EQ(ids, std::vector<std::string>{"new@zarvo.invalid"});

    // A refusing portal: its code reaches the page, and no second login runs.
    portal_->script(registerPath, 200, "17\nWrong password\n");
    session_ = TestSession::create();
    // Here the failure is the session's standing result. A retry would fail as well, but it would
    // raise the call count checked below from 1 to 2.
    session_->setLoginResult(false, Event::CERT_ID_NOT_FOUND);
    const Json::Value error =
        jsonOf(run(command, "zarvo://self/login/execute?email=b%40zarvo.invalid&password=x"))["error"];
    // The profile's absence was the reason to ask the portal, but once the portal has refused, its
    // failure is what the user has to see.
    EXPECT_NE(error["event"].asInt(), Event::CERT_ID_NOT_FOUND);
    EXPECT_NE(error["event"].asInt(), 0);
    EXPECT_EQ(session_->loginCalls(), 1);
}

TEST_F(LoginCommandsTest, LogoutRedirectsOrShowsTheLoginLink)
{
    LogoutCommand command;
    // The target is given, so the command redirects and leaves the login page out. The session is
    // not logged in at this point, and logout() is not called for it, as checked below.
    EXPECT_EQ(run(command, "zarvo://self/logout?url=zarvo%3A%2F%2Fself%2Fabout"), "R zarvo://self/about");
    // A decoded target that would end the page's attribute stays one URL.
    EXPECT_EQ(run(command, "zarvo://self/logout?url=x%22%3E%3Cscript%3E"), "R x%22%3E%3Cscript%3E");
    EXPECT_EQ(session_->logoutCalls(), 0) << "not logged in";
    session_->setLoggedIn(true);
    // Without a target the page links to the login form. The link carries a session id just when
    // the request brought one, as the last check of this test shows.
    EXPECT_EQ(run(command, "zarvo://self/logout"), "O /login/form");
    EXPECT_EQ(session_->logoutCalls(), 1);
    EXPECT_EQ(run(command, "zarvo://self/logout?_session_id=abc").rfind("O /login/form?_session_id=", 0), 0u);
}

// A logout has no reason to leave the web UI: it follows a reference relative
// to it or a URL of its scheme, and goes to the start page instead of any other.
TEST_F(LoginCommandsTest, LogoutRedirectsOnlyWithinTheWebUi)
{
    // The scheme is compared without regard to case, and an accepted target keeps its spelling.
    // "//host" and "/\host" begin with a slash like "/about", but browsers read both as another
    // host. Browsers also drop a tab inside a scheme and a leading space, so those spellings must
    // not pass as relative paths. Whatever is refused ends at the discover page.
    const std::pair<const char*, const char*> rows[] = {
        {"zarvo%3A%2F%2Fself%2Fabout", "R zarvo://self/about"},
        {"Zarvo%3A%2F%2Fdev1%2F", "R Zarvo://dev1/"},
        {"%2Fabout", "R /about"},
        {"about", "R about"},
        {"http%3A%2F%2Fevil.example%2F", "R zarvo://self/discover"},
        {"https%3A%2F%2Fevil.example%2F", "R zarvo://self/discover"},
        {"%2F%2Fevil.example%2F", "R zarvo://self/discover"},
        {"%2F%5Cevil.example%2F", "R zarvo://self/discover"},
        {"javascript%3Aalert(1)", "R zarvo://self/discover"},
        {"java%09script%3Aalert(1)", "R zarvo://self/discover"},
        {"%20javascript%3Aalert(1)", "R zarvo://self/discover"},
        {"JaVaScRiPt%3Aalert(1)", "R zarvo://self/discover"},
        {"data%3Atext%2Fhtml%2Cx", "R zarvo://self/discover"},
    };
    LogoutCommand command;
    // The first column stands in the query percent-encoded; the command sees it decoded.
    for (const auto& row : rows)
        EXPECT_EQ(run(command, std::string("zarvo://self/logout?url=") + row.first), row.second) << row.first;
}

TEST_F(LoginCommandsTest, ProfileFormsSetTheirParametersAndCheckTokenAndEmail)
{
    PromptCreateProfileCommand install;
    PromptCreateProfileInviteCommand invite;
    PromptCreateProfileExistingUserCommand existing;
    // The start column is compared as a prefix, because some forms append a session id to their
    // own address. The 6 is the minimum password length that the page's script gets.
    const struct
    {
        MagicCommand* command;
        const char* url;
        const char* start;
    } rows[] = {
        {&install, "zarvo://self/install/form?token=t&email=e",
         "C zarvo://self/install/execute|6|/install/form?_session_id="},
        {&invite, "zarvo://self/invite/form?email=e&token=",
         "I zarvo://self/install/execute|6|/invite/form?_session_id="},
        {&existing, "zarvo://self/install/existing/form",
         "X zarvo://self/install/execute|6|zarvo://self/install/existing/form"},
        {&install, "zarvo://self/install/form?email=e", "E=Parameter Missing"},
        {&invite, "zarvo://self/invite/form?token=t", "E=Parameter Missing"},
    };
    // Presence is what counts: "token=" with an empty value opens the invite form, while a missing
    // token or email gives the error page. The form for existing users asks for neither.
    for (const auto& row : rows) {
        const std::string page = run(*row.command, row.url);
        EXPECT_EQ(page.rfind(row.start, 0), 0u) << row.url << ": " << page;
    }
    // The error text has to name the missing parameter, not just say that one is missing.
    EXPECT_NE(run(install, "zarvo://self/install/form?email=e").find("token"), std::string::npos);
}

TEST_F(LoginCommandsTest, CreateProfileValidatesEnrolsAndLogsInWithoutForce)
{
    PerformCreateProfileCommand command;
    // Five characters against a minimum of six. The context is kept in a variable here because the
    // command also writes to its parameters, which are checked below.
    auto request = context("zarvo://self/install/execute?email=a%40zarvo.invalid&password=12345", false, session_);
    // A validation error is an answer to the page, so execute() still returns true.
    ASSERT_TRUE(command.execute(*request));
    const Json::Value tooShort = jsonOf(response())["error"];
    EXPECT_EQ(tooShort["event"].asInt(), Event::PASSWORD_TOO_SHORT) << response();
    // The detail carries the required length, which lets the page say how long the password must
    // be.
    EXPECT_EQ(tooShort["detail"].asString(), "6");
    // The address to go to next is set even though this attempt failed.
    EXPECT_EQ(request->params().get("url"), "zarvo://self/show_home_page");
    EXPECT_EQ(session_->loginCalls(), 0);

    portal_->script(registerPath, 200, "0\nSigned\n{CERT}");
    // "123456" has exactly six characters, so the minimum itself is accepted.
    const std::string created =
        run(command, "zarvo://self/install/execute?email=a%40zarvo.invalid&password=123456&token=");
    EXPECT_TRUE(jsonOf(created)["profile_created"].asBool()) << created;
    ASSERT_EQ(portal_->requests().size(), 1u);
    // An empty token must be left out of the request entirely; sending "token=" would not be the
    // same.
    EXPECT_EQ(portal_->requests()[0].body.find("token="), std::string::npos) << "an empty token: existing user";
    ASSERT_EQ(session_->loginRequests().size(), 1u);
    // The login command passes force as true; after creating a profile it must be false.
    EXPECT_FALSE(session_->loginRequests()[0].force);

    // The probe has succeeded, so the portal's refusal is the answer.
    portal_->script(registerPath, 200, "17\nWrong password\n");
    const Json::Value refused =
        jsonOf(run(command, "zarvo://self/install/execute?email=b%40zarvo.invalid&password=123456"))["error"];
    EXPECT_NE(refused["event"].asInt(), 0);
    // A refusal must not be reported as a missing connection: the portal was reached and said no.
    EXPECT_NE(refused["event"].asInt(), Event::NO_INTERNET_ACCESS);
}

TEST_F(LoginCommandsTest, SignupSendsTheFormAndAnswersTheScript)
{
    PromptSignupCommand prompt;
    // The form passes its own address as prev_url, here without a session id.
    EXPECT_EQ(run(prompt, "zarvo://self/install/signup"),
              "S zarvo://self/install/signup/execute|6|zarvo://self/install/signup");

    PerformSignupCommand command;
    // The length is checked before the portal is asked: no answer for the sign-up path has been
    // scripted yet.
    const std::string tooShort = run(command, "zarvo://self/install/signup/execute?email=a%40b&password=12345");
    EXPECT_EQ(jsonOf(tooShort)["error"]["event"].asInt(), Event::PASSWORD_TOO_SHORT) << tooShort;
    // An empty email is reported by its name, even though the password is long enough.
    EXPECT_EQ(jsonOf(run(command, "zarvo://self/install/signup/execute?email=&password=123456"))["error"]["detail"],
              "email");

    portal_->script(signupPath, 200, "0\nWelcome\n");
    // The password decodes to "p w+12", six characters with the space and the plus, and so just
    // meets the minimum.
    auto request = context("zarvo://self/install/signup/execute?email=a%2Bb%40zarvo.invalid&password=p%20w%2B12&"
                           "callback=cb",
                           false, session_);
    ASSERT_TRUE(command.execute(*request));
    // The response begins with the callback's name; the next check cuts off those two characters
    // and parses the rest.
    EXPECT_EQ(response().rfind("cb(", 0), 0u);
    EXPECT_TRUE(jsonOf(response().substr(2))["signup"].asBool()) << response();
    // The answer is a script call, yet it is sent as text/html.
    EXPECT_EQ(mimeType(*request), "text/html");
    std::string sessionId;
    ASSERT_TRUE(request->getSessionId(sessionId));
    ASSERT_EQ(portal_->requests().size(), 1u);
    // The values are encoded again for the portal: the space must go out as %20 and the plus as
    // %2B, since a bare plus in form data means a space. The session id is appended, encoded in
    // the same way.
    EXPECT_EQ(portal_->requests()[0].body, "email=a%2Bb%40zarvo.invalid&password=p%20w%2B12&sessionid=" +
                                               HttpUtils::urlencode(sessionId));

    // The probe has succeeded (it is switched off), so the portal's refusal is the answer.
    portal_->script(signupPath, 200, "2\nBad address\n");
    const Json::Value refused =
        jsonOf(run(command, "zarvo://self/install/signup/execute?email=x%40zarvo.invalid&password=123456"))["error"];
    // The portal's second line, "Bad address", becomes the detail, so the user reads the portal's
    // own reason.
    EXPECT_NE(refused["event"].asInt(), Event::NO_INTERNET_ACCESS);
    EXPECT_EQ(refused["detail"].asString(), "Bad address");
}

TEST_F(LoginCommandsTest, ResetShowsThePageOrThePortalFailure)
{
    ResetPasswordCommand command;
    // The reset posts below "/reset/", and the page shown on success is the one from
    // signed_up.tpt.
    portal_->script("/reset/", 200, "0\n");
    EXPECT_EQ(run(command, "zarvo://self/reset?email=a%40zarvo.invalid"), "SIGNED");
    portal_->script("/reset/", 500, "");
    const std::string failed = run(command, "zarvo://self/reset?email=a%40zarvo.invalid");
    // For a failing portal just the start of the page is compared, because the text after the bar
    // varies with the cause.
    EXPECT_EQ(failed.rfind("E=Login Failed (2000009)", 0), 0u) << failed;
    EXPECT_EQ(run(command, "zarvo://self/reset").rfind("E=Parameter Missing", 0), 0u);
}

// Any page can make the browser load "/reset": it asks the portal and never
// touches the local profile, with the session's key or without.
TEST_F(LoginCommandsTest, ResetNeverTouchesTheProfile)
{
    // Zero is no HTTP status, so it can mark the rows in which no portal is listening.
    const int unreachable = 0;
    const std::string email = "a@zarvo.invalid";
    const std::string loginFailed = "E=Login Failed (2000009)";
    // Three portal states are combined with a missing key and the right one, and one also with a
    // key that lacks its last letter. The expected page follows the portal state alone: the key
    // makes no difference in the answer.
    const struct
    {
        const char* what;
        int httpStatus; // unreachable: nothing listens
        const char* sessionKey; // appended to the URL when not null
        const char* page;       // the answer begins with it
    } rows[] = {
        {"unreachable, no key", unreachable, nullptr, loginFailed.c_str()},
        {"unreachable, right key", unreachable, "&session_key=test-session-key", loginFailed.c_str()},
        {"refused, no key", 500, nullptr, loginFailed.c_str()},
        {"refused, right key", 500, "&session_key=test-session-key", loginFailed.c_str()},
        {"accepted, no key", 200, nullptr, "SIGNED"},
        {"accepted, wrong key", 200, "&session_key=test-session-ke", "SIGNED"},
        {"accepted, right key", 200, "&session_key=test-session-key", "SIGNED"},
    };
    // A loopback port that was free a moment ago: connecting to it is refused quickly, so these
    // rows need no timeout.
    const std::string nobody =
        "127.0.0.1:" + std::to_string(ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp));
    ResetPasswordCommand command;
    for (const auto& row : rows) {
        // A data directory of its own: the skin, with its portal, installs anew.
        ConfigurationTestDir data;
        // The directory is switched before the skin is installed, so that the basestation chosen
        // for this row is the one in use.
        portal_->beginTest(data.path());
        useSkin("", row.httpStatus == unreachable ? nobody : ourPortal());
        CertificateStore store;
        // A real profile gives the reset something that it could damage.
        ASSERT_EQ(CertListUser(store, true).createSelfSignedKeyPair("", email, "secret", true), CertFileCache::CFC_OK)
            << row.what;
        // Taken after the profile is created and before the reset, as the state that must still be
        // there afterwards.
        const std::map<std::string, std::string> files = userFiles(data.path());
        // Without a listening portal there is no answer to script.
        if (row.httpStatus != unreachable)
            portal_->script("/reset/", row.httpStatus, "0\n");
        // The portal outlives the rows, so the count below would otherwise include earlier
        // requests.
        portal_->clearRequests();
        const std::string page = run(command, "zarvo://self/reset?email=a%40zarvo.invalid" +
                                                  std::string(row.sessionKey ? row.sessionKey : ""));
        EXPECT_EQ(page.rfind(row.page, 0), 0u) << row.what << ": " << page;
        // Names and contents are compared together, so renaming a file would be noticed as well as
        // deleting it.
        EXPECT_EQ(userFiles(data.path()), files) << row.what;
        EXPECT_EQ(portal_->requests().size(), row.httpStatus == unreachable ? 0u : 1u)
            << row.what << ": the portal is asked whatever the key";
    }
    // The last row's directory is gone by now; the portal and the skin go back to the fixture's
    // own.
    portal_->beginTest(data_.path());
    useSkin("");
}

// A stored key that the password does not open enrols again (the password
// may have been reset); the guest's key and every other failure do not.
// When the portal refuses, a key's refusal still answers as such.
TEST_F(LoginCommandsTest, OnlyAKeyThatRefusesThePasswordEnrolsAgain)
{
    // The enrols column says whether the portal is asked, the answer column which code the page
    // gets. The scripted portal refuses throughout. After CERT_INVALID_PSW the page still gets
    // that code, as the user most likely mistyped; after CERT_ID_NOT_FOUND there is no earlier
    // password to blame, so PORTAL_LOGIN_FAILURE is answered. In the other rows the login's own
    // code comes back unchanged.
    const struct
    {
        const char* email;
        int loginCode;
        bool enrols;
        int answer;
    } rows[] = {
        {"a%40zarvo.invalid", Event::CERT_INVALID_PSW, true, Event::CERT_INVALID_PSW},
        {"a%40zarvo.invalid", Event::CERT_ID_NOT_FOUND, true, Event::PORTAL_LOGIN_FAILURE},
        {"guest", Event::CERT_INVALID_PSW, false, Event::CERT_INVALID_PSW},
        {"guest%40zarvo.invalid", Event::CERT_INVALID_PSW, false, Event::CERT_INVALID_PSW},
        {"a%40zarvo.invalid", Event::CERT_KEY_FILE_MISSING, false, Event::CERT_KEY_FILE_MISSING},
        {"a%40zarvo.invalid", Event::CANNOT_VERIFY_CLIENT_CERTIFICATE, false, Event::CANNOT_VERIFY_CLIENT_CERTIFICATE},
    };
    // Scripted once for the table; the rows that do not enrol show it by leaving the portal's
    // request list empty.
    portal_->script(registerPath, 200, "17\nWrong password\n");
    PerformLoginCommand command;
    for (const auto& row : rows) {
        const std::string what = std::string(row.email) + " " + Event::name(row.loginCode);
        session_ = TestSession::create();
        session_->setLoginResult(false, row.loginCode);
        // Keeps the request count to this row.
        portal_->clearRequests();
        const Json::Value error =
            jsonOf(run(command, std::string("zarvo://self/login/execute?password=x&email=") + row.email))["error"];
        EXPECT_EQ(portal_->requests().size(), row.enrols ? 1u : 0u) << what;
        EXPECT_EQ(error["event"].asInt(), row.answer) << what;
        // One login in each row: the second one follows a successful enrolment, and here there is
        // none.
        EXPECT_EQ(session_->loginCalls(), 1) << what;
    }
}

// A user who forgot the password: the reset only asks the portal, and the
// login with the new password enrols again, sets the old profile aside and
// starts a working session; a wrong password changes nothing.
TEST_F(LoginCommandsTest, TheLoginWithTheNewPasswordRecoversFromAReset)
{
    // This test runs a real ZarvoSession instead of the scripted one, so the skin gets settings
    // for its workers and its web service.
    useSkin("clientPeerWorkers=2\nclientWebServicePort=0\n");
    // The real session checks the certificate that it logs in with, so profiles signed by the
    // scripted portal have to be trusted in this directory first.
    portal_->trustSignedProfilesIn(data_.path());
    const std::shared_ptr<ZarvoSession> session = ZarvoSession::create();
    PerformLoginCommand login;
    ResetPasswordCommand reset;
    // Parses the JSON answer of a login with the given password, through the real session. No
    // callback is sent, so a success includes the session key.
    const auto loginAs = [&](const std::string& password) {
        return jsonOf(run(login, "zarvo://self/login/execute?email=a%40zarvo.invalid&password=" + password, session));
    };

    portal_->script(registerPath, 200, "0\nSigned\n{CERT}");
    // The real session makes a key of its own, so the answer is compared with getSessionKey() and
    // not with a fixed text.
    ASSERT_EQ(loginAs("old").get("session_key", "").asString(), session->getSessionKey()) << "first enrolment";
    // Logged out first, so that the later isLoggedIn() checks tell what the new attempts did.
    ASSERT_TRUE(session->logout());
    // The baseline for the rest of the test: unchanged after the reset and after the wrong
    // password, and found again under other names after the recovery.
    const std::map<std::string, std::string> enrolled = userFiles(data_.path());

    portal_->script("/reset/", 200, "0\n");
    EXPECT_EQ(run(reset, "zarvo://self/reset?email=a%40zarvo.invalid", session), "SIGNED");
    EXPECT_EQ(userFiles(data_.path()), enrolled) << "the reset keeps the profile";

    portal_->script(registerPath, 200, "17\nWrong password\n");
    portal_->clearRequests();
    // The stored key does not open with "wrong", so the portal is asked; it refuses too, and the
    // answer is the key's refusal.
    EXPECT_EQ(loginAs("wrong")["error"]["event"].asInt(), Event::CERT_INVALID_PSW);
    EXPECT_FALSE(session->isLoggedIn());
    EXPECT_EQ(userFiles(data_.path()), enrolled) << "a password the portal refuses changes nothing";
    // Shows that the portal really was asked, and that the files stayed unchanged because it
    // refused.
    ASSERT_EQ(portal_->requests().size(), 1u);

    // The portal now accepts, as it would for the password that the user chose after the reset.
    portal_->script(registerPath, 200, "0\nSigned\n{CERT}");
    portal_->clearRequests();
    const Json::Value recovered = loginAs("new");
    EXPECT_EQ(recovered.get("session_key", "").asString(), session->getSessionKey()) << recovered.toStyledString();
    EXPECT_TRUE(session->isLoggedIn());
    ASSERT_EQ(portal_->requests().size(), 1u);
    // The trailing "&" makes sure that the value ends there, so a longer password beginning with
    // "new" would not match.
    EXPECT_NE(portal_->requests()[0].body.find("password=new&"), std::string::npos) << portal_->requests()[0].body;

    // The earlier files are kept under names of their own, with their content.
    const std::map<std::string, std::string> now = userFiles(data_.path());
    // Each file of the first enrolment must have a counterpart whose name is the old one followed
    // by "-reset-" and some ending. The ending is not fixed, hence the search by prefix.
    for (const auto& file : enrolled) {
        const auto kept = std::find_if(now.begin(), now.end(), [&](const std::pair<const std::string, std::string>& f) {
            return f.first.rfind(file.first + "-reset-", 0) == 0;
        });
        // Must stop the test on failure, because the next line dereferences the iterator.
        ASSERT_NE(kept, now.end()) << file.first << " is set aside";
        EXPECT_EQ(kept->second, file.second) << file.first;
    }
    CertificateStore store;
    int code = 0;
    // The profile stored under the usual name now opens with the new password, so the new key has
    // taken the old one's place.
    EXPECT_TRUE(CertListUser(store, true).getCertificate("a@zarvo.invalid", "new", code, true)) << code;
    ASSERT_TRUE(session->logout());
    // The real session is logged out and closed before the skin it was started with is replaced.
    session->close();
    useSkin("");
}

TEST_F(LoginCommandsTest, ASkinWithoutBasestationReachesNoPortal)
{
    // The empty second argument leaves basestation.txt out, so no command can learn where the
    // portal is.
    useSkin("", "");
    PerformCreateProfileCommand create;
    // Here the command itself fails and gives no answer, unlike sign-up below, which answers a
    // JSON error.
    run(create, "zarvo://self/install/execute?email=a%40zarvo.invalid&password=123456", false);
    EXPECT_EQ(response(), "(none)");

    // The probe has succeeded: the missing file is the installation's fault.
    PerformSignupCommand signup;
    const Json::Value error =
        jsonOf(run(signup, "zarvo://self/install/signup/execute?email=a%40zarvo.invalid&password=123456"))["error"];
    EXPECT_EQ(error["event"].asInt(), Event::INTERNAL_ERROR);
    // The detail names the file that is missing from the skin.
    EXPECT_EQ(error["detail"].asString(), "basestation.txt");

    ResetPasswordCommand reset;
    // The reset fails in the same way as creating a profile: execute() returns false and no page
    // is produced.
    run(reset, "zarvo://self/reset?email=a%40zarvo.invalid", false);
    EXPECT_EQ(response(), "(none)");

    // An unknown profile cannot be enrolled: the login's own code answers.
    session_->setLoginResult(false, Event::CERT_ID_NOT_FOUND);
    PerformLoginCommand login;
    const Json::Value loginError =
        jsonOf(run(login, "zarvo://self/login/execute?email=a%40zarvo.invalid&password=x"))["error"];
    EXPECT_EQ(loginError["event"].asInt(), Event::CERT_ID_NOT_FOUND);
    // No second login is tried, because the enrolment could not succeed.
    EXPECT_EQ(session_->loginCalls(), 1);
    useSkin("");
    // Covers the four commands together: none of them sent a request to the scripted portal,
    // although it was running all the time.
    EXPECT_TRUE(portal_->requests().empty());
}

} // namespace
} // namespace zarvo
