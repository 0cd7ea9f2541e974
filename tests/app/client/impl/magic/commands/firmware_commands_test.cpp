// The firmware update and driver install commands with the real updater
// service. No row starts an update: that needs a private network namespace.
#include "app/client/impl/magic/commands/check_for_update_jsonp.h"
#include "app/client/impl/magic/commands/install_html_dd_command.h"
#include "app/client/impl/magic/commands/perform_firmware_update_command.h"
#include "app/client/impl/magic/commands/poll_update_status_jsonp.h"

#include "app/client/impl/firmware/firmware_updater_service.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/magic_requests.h"
#include "support/test_session.h"
#include "support/test_skin.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <map>

namespace zarvo {
namespace {

// GoogleTest builds a new fixture object for each test, so the data directory, session and log
// capture are fresh every time. The skin and the updater service are not part of the object and
// carry over from test to test.
class FirmwareCommandsTest : public ::testing::Test, public zarvo_test::MagicRequests
{
protected:
    // Runs once, before the first test of the suite. A test that picks another setting has to put
    // "always" back.
    static void SetUpTestSuite() { useSkin("always"); }
    // The skin installs through the driver installation setting too.
    static void useSkin(const std::string& driverInstallation)
    {
        // The templates print little more than their variables, so a test can compare a whole
        // document. A variable without a value leaves a gap, as in "(true,false,)".
        zarvo_test::useTestSkin(
            {{"error.tpt", "E=${_error_header}"},
             {"check_for_update_jsonp.tpt", "${callback}(${check_ok},${should_update},${new_version})"},
             {"perform_firmware_update.tpt", "PERFORM ${newVersion}"},
             {"poll_update_status_jsonp.tpt", "${callback}(${update_active},${state},${progress},${max})"},
             {"install_html_dd.tpt", "${callback}(${success})"}},
            "deviceDriverInstallation=" + driverInstallation + "\ndisableLocalDiscovery=1\nlogSetting=*.trace\n");
    }
    // Members are built before the constructor body runs and destroyed after the destructor body,
    // so the environment points at the directory only while it exists.
    FirmwareCommandsTest() { Environment::accessInstance()->setZarvoUserDataDir(data_.path()); }
    ~FirmwareCommandsTest() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    // Hides the inherited run() so that requests carry the fixture's session, against which
    // session keys are checked.
    Answer run(MagicCommand& command, const std::string& url) { return MagicRequests::run(command, url, session_); }
    // Lays out a driver's firmware as the commands look for it, a version text beside an image.
    // The host goes into the path as it is.
    void bundle(const std::string& host, const std::string& version)
    {
        writeFile(data_.file("html_dd/" + host + "/firmware/version.txt"), version);
        writeFile(data_.file("html_dd/" + host + "/firmware/firmware.bin"), "image");
    }

    ConfigurationTestDir data_;
    std::shared_ptr<TestSession> session_ = TestSession::create();
    LogCapture log_;
};

TEST_F(FirmwareCommandsTest, CheckComparesTheBundlesVersion)
{
    bundle("cam", "1.10");
    // The data directory's own "firmware" folder must stay out of reach.
    writeFile(data_.file("firmware/version.txt"), "9.9");
    writeFile(data_.file("firmware/firmware.bin"), "foreign");
    CheckForUpdateJsonp check;
    // In the first row 1.10 is newer than 1.9 because the parts compare as numbers, 10 against 9;
    // as text it would sort before. With host ".." the path html_dd/../firmware would lead to the
    // foreign 9.9, so the empty version shows that the name was refused. A callback that is not a
    // plain name is left out, while the rest of the answer stays.
    const struct
    {
        const char* query;
        const char* answer;
    } rows[] = {
        {"host=cam&currentVersion=1.9&callback=cb", "cb(true,true,1.10)"},
        {"host=cam&currentVersion=1.10.0", "(true,false,1.10)"},
        {"host=cam&currentVersion=x.1", "(true,false,1.10)"},
        {"host=other&currentVersion=1.0", "(true,false,)"},
        {"host=..&currentVersion=1.0", "(true,false,)"},
        {"host=.&currentVersion=1.0", "(true,false,)"},
        {"host=a%2Fb&currentVersion=1.0", "(true,false,)"},
        {"host=&currentVersion=1.0", "(true,false,)"},
        {"host=a%0Ab&currentVersion=1.0", "(true,false,)"},
        {"host=cam&currentVersion=1.0&callback=%3Cscript%3E", "(true,true,1.10)"},
    };
    for (const auto& row : rows) {
        const Answer answer = run(check, std::string("zarvo://self/check_for_update_jsonp?") + row.query);
        EXPECT_EQ(answer.document, row.answer) << row.query;
        EXPECT_EQ(answer.mimeType, "application/json") << row.query;
    }
    // A missing mandatory parameter gives the error page instead of a JSONP answer.
    EXPECT_EQ(run(check, "zarvo://self/check_for_update_jsonp?host=cam").document, "E=Parameter Missing (2000002)");
}

TEST_F(FirmwareCommandsTest, PerformForcesTheStateWhenNothingIsToBeInstalled)
{
    bundle("cam", "2.0");
    writeFile(data_.file("firmware/version.txt"), "9.9");
    writeFile(data_.file("firmware/firmware.bin"), "foreign");
    PerformFirmwareUpdateCommand perform;
    const std::shared_ptr<FirmwareUpdaterService> service = FirmwareUpdaterService::instance();
    // A refused host name ends in NO_FIRMWARE. A valid name without a bundle, like "other", ends
    // in UP_TO_DATE, the same as a bundle that is no newer than the device.
    const struct
    {
        const char* query;
        FirmwareUpdaterService::state_t state;
    } rows[] = {
        {"host=cam&currentVersion=2.0&macAddr=m", FirmwareUpdaterService::UP_TO_DATE},
        {"host=..&currentVersion=1.0&macAddr=m", FirmwareUpdaterService::NO_FIRMWARE},
        {"host=other&currentVersion=1.0&macAddr=m", FirmwareUpdaterService::UP_TO_DATE},
        {"host=a%2F..%2F..&currentVersion=1.0&macAddr=m", FirmwareUpdaterService::NO_FIRMWARE},
    };
    for (const auto& row : rows) {
        // The service keeps its state between requests. Without this reset the UP_TO_DATE of one
        // row could pass for the result of the next.
        service->forceState(FirmwareUpdaterService::STARTING);
        const Answer answer = run(perform, std::string("zarvo://self/perform_firmware_update?") + row.query);
        EXPECT_EQ(answer.document, "PERFORM ") << row.query;
        EXPECT_EQ(answer.mimeType, "text/html");
        EXPECT_EQ(service->state(), row.state) << row.query;
    }
}

// A driver that wants the session key for its device requests wants it for
// its firmware too; without it the request fails as a wrong key fails at
// "/install_html_dd": no document, no state forced.
TEST_F(FirmwareCommandsTest, PerformWantsTheSessionKeyWhereTheDriverDoes)
{
    // A null entry means that no manifest is written at all. "broken" has the number 1 where a
    // boolean belongs, and is refused below even with the right key.
    const std::map<std::string, const char*> manifests = {
        {"locked", R"({"manifest_version": 1, "require_session_key": true})"},
        {"open", R"({"manifest_version": 1, "require_session_key": false})"},
        {"plain", nullptr},
        {"broken", R"({"manifest_version": 1, "require_session_key": 1})"},
    };
    for (const auto& driver : manifests) {
        // The bundles have the same version that the requests report, so an admitted request ends
        // in UP_TO_DATE and no update starts.
        bundle(driver.first, "2.0");
        if (driver.second)
            writeFile(data_.file("html_dd/" + driver.first + "/manifest.json"), driver.second);
    }
    PerformFirmwareUpdateCommand perform;
    const std::shared_ptr<FirmwareUpdaterService> service = FirmwareUpdaterService::instance();
    // Differs from the state an admitted request leaves, so finding it afterwards proves that a
    // refused request forced none.
    const FirmwareUpdaterService::state_t untouched = FirmwareUpdaterService::STARTING;
    // The key "test-session-ke" is one character short, which shows that a matching beginning is
    // not enough. With %2D for the dashes the key is accepted, so it is compared after URL
    // decoding. A host without a bundle has no driver to ask for a key and is admitted.
    const struct
    {
        const char* query;
        bool admitted;
    } rows[] = {
        {"host=locked", false},
        {"host=locked&session_key=", false},
        {"host=locked&session_key=test-session-ke", false},
        {"host=locked&session_key=test-session-key", true},
        {"host=locked&session_key=test%2Dsession%2Dkey", true},
        {"host=open", true},
        {"host=plain", true},
        {"host=broken&session_key=test-session-key", false},
        {"host=nobundle", true},
    };
    for (const auto& row : rows) {
        service->forceState(untouched);
        const Answer answer =
            run(perform, std::string("zarvo://self/perform_firmware_update?currentVersion=2.0&macAddr=m&") + row.query);
        EXPECT_EQ(answer.result, row.admitted) << row.query;
        EXPECT_EQ(answer.document, row.admitted ? "PERFORM " : "(none)") << row.query;
        EXPECT_EQ(service->state(), row.admitted ? FirmwareUpdaterService::UP_TO_DATE : untouched) << row.query;
    }
}

TEST_F(FirmwareCommandsTest, PollReportsTheStateAndActivity)
{
    PollUpdateStatusJsonp poll;
    const std::shared_ptr<FirmwareUpdaterService> service = FirmwareUpdaterService::instance();
    // Forcing a state starts no update, so the activity flag follows from the state alone here.
    const struct
    {
        FirmwareUpdaterService::state_t state;
        const char* active;
    } rows[] = {
        {FirmwareUpdaterService::NO_UPDATE_YET, "false"}, {FirmwareUpdaterService::NO_FIRMWARE, "false"},
        {FirmwareUpdaterService::STARTING, "false"},      {FirmwareUpdaterService::WAITING_FOR_DEVICE, "true"},
        {FirmwareUpdaterService::DONE, "true"},           {FirmwareUpdaterService::UP_TO_DATE, "true"},
    };
    for (const auto& row : rows) {
        service->forceState(row.state);
        const Answer answer = run(poll, "zarvo://self/poll_update_status_jsonp?callback=cb");
        // The state goes out as its enum number. The test casts the same enum, so it would not
        // notice if the values were renumbered, although readers of the answer would see other
        // numbers. The progress figures are taken from the service instead of being fixed.
        EXPECT_EQ(answer.document, "cb(" + std::string(row.active) + "," + std::to_string(int(row.state)) + "," +
                                       std::to_string(service->done()) + "," + std::to_string(service->total()) +
                                       ")");
        EXPECT_EQ(answer.mimeType, "application/json");
    }
    // Back to the idle state, in which an abort must still count as handled.
    service->forceState(FirmwareUpdaterService::NO_UPDATE_YET);
    EXPECT_TRUE(run(poll, "zarvo://self/poll_update_status_jsonp?action=abort").result) << "nothing to abort";
}

TEST_F(FirmwareCommandsTest, InstallChecksTheSessionKeyAndTheHost)
{
    InstallHtmlDdCommand install;
    // A wrong key fails the request without any document, while the refused host below gets a
    // regular answer with false in it.
    const Answer wrongKey = run(install, "zarvo://self/install_html_dd?host=cam&session_key=test-session-ke");
    EXPECT_FALSE(wrongKey.result);
    EXPECT_EQ(wrongKey.document, "(none)");
    const Answer refused =
        run(install, "zarvo://self/install_html_dd?host=..&session_key=test-session-key&callback=c");
    EXPECT_EQ(refused.document, "c(false)");
    EXPECT_EQ(refused.mimeType, "application/json");
    // The skin is installed now; "never" skips the driver's download.
    useSkin("never");
    const Answer skipped = run(install, "zarvo://self/install_html_dd?host=cam&session_key=test-session-key");
    // Restored because the skin outlives this test.
    useSkin("always");
    EXPECT_EQ(skipped.document, "(true)");
}

} // namespace
} // namespace zarvo
