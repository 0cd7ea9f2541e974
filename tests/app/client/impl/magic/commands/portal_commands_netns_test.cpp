// The portal commands while the reachability probe fails: in the
// loopback-only namespace of netns_run.sh nothing listens on the probe port
// and no name resolves, so a failed enrolment, sign-up or reset is answered
// as missing internet access, whatever the portal said. The scripted portal
// runs inside the namespace too; anywhere else the program skips itself,
// since the probe would resolve the portal host through the host's resolver.
#include "app/client/impl/magic/commands/perform_create_profile_command.h"
#include "app/client/impl/magic/commands/perform_signup_command.h"
#include "app/client/impl/magic/commands/reset_password_command.h"

#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/magic_requests.h"
#include "support/netns_guard.h"
#include "support/scripted_portal.h"
#include "support/test_session.h"
#include "support/test_skin.h"
#include "util/detailed_message.h"
#include "util/event.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

using zarvo_test::ScriptedPortal;

class PortalProbeDownTest : public ::testing::Test, public zarvo_test::MagicRequests
{
protected:
    static void SetUpTestSuite()
    {
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            return;
        portal_ = new ScriptedPortal;
        portalStarted_ = portal_->start();
        if (!portalStarted_)
            return;
        zarvo_test::useTestSkin({{"basestation.txt", portal_->host()},
                                 {"error.tpt", "E=${_error_header}"},
                                 {"signed_up.tpt", "SIGNED"}},
                                "deviceDriverInstallation=always\ndisableLocalDiscovery=1\nlogSetting=*.trace\n");
    }
    static void TearDownTestSuite()
    {
        delete portal_;
        portal_ = nullptr;
    }

    void SetUp() override
    {
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
        ASSERT_TRUE(portalStarted_) << portal_->startFailure();
        portal_->beginTest(data_.path());
    }
    void TearDown() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    std::string run(MagicCommand& command, const std::string& url)
    {
        return MagicRequests::run(command, url, session_).document;
    }

    static ScriptedPortal* portal_;
    static bool portalStarted_;
    ConfigurationTestDir data_;
    std::shared_ptr<TestSession> session_ = TestSession::create();
};

ScriptedPortal* PortalProbeDownTest::portal_ = nullptr;
bool PortalProbeDownTest::portalStarted_ = false;

TEST_F(PortalProbeDownTest, ARefusalIsAnsweredAsMissingInternetAccess)
{
    portal_->script("/service/register", 200, "17\nWrong password\n");
    PerformCreateProfileCommand create;
    const Json::Value enrolment =
        jsonOf(run(create, "zarvo://self/install/execute?email=b%40zarvo.invalid&password=123456"));
    EXPECT_EQ(enrolment["error"]["event"].asInt(), Event::NO_INTERNET_ACCESS);

    portal_->script("/service/signup", 200, "2\nBad address\n");
    PerformSignupCommand signup;
    const Json::Value signedUp =
        jsonOf(run(signup, "zarvo://self/install/signup/execute?email=x%40zarvo.invalid&password=123456"));
    EXPECT_EQ(signedUp["error"]["event"].asInt(), Event::NO_INTERNET_ACCESS);

    portal_->script("/reset/", 500, "");
    ResetPasswordCommand reset;
    std::string title;
    std::string body;
    detailedMessage(Event::NO_INTERNET_ACCESS, title, body, "", "", "");
    EXPECT_EQ(run(reset, "zarvo://self/reset?email=a%40zarvo.invalid"), "E=" + title);

    // The portal was asked each time: only the answer's code is replaced.
    EXPECT_EQ(3u, portal_->requests().size());
}

} // namespace
} // namespace zarvo
