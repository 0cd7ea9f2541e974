// The web-UI commands that go to the network: the NAT report of "/probe" and
// "/prompt_submit_report" against stund, "/discover" against a device that
// answers LAN discovery, and a firmware update that waits for a device until
// it is aborted. Runs only in the loopback-only namespace of netns_run.sh:
// the analysis sends to fixed STUN ports and resolves names, discovery
// broadcasts, and the updater listens for devices on the LAN.
#include "app/client/impl/magic/commands/discover_command.h"
#include "app/client/impl/magic/commands/perform_firmware_update_command.h"
#include "app/client/impl/magic/commands/poll_update_status_jsonp.h"
#include "app/client/impl/magic/commands/probe_command.h"
#include "app/client/impl/magic/commands/prompt_submit_report_command.h"

#include "app/client/impl/firmware/firmware_updater_service.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/log_output_file.h"
#include "support/configuration_test_dir.h"
#include "support/lan_test_device.h"
#include "support/log_capture.h"
#include "support/magic_requests.h"
#include "support/netns_guard.h"
#include "support/startup_external_peer.h"
#include "support/test_session.h"
#include "support/test_skin.h"
#include "support/test_util.h"
#include "support/threads_test_util.h"
#include "util/address_util.h"
#include "util/event.h"
#include "util/http_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

// Each test hands a URL to a command object through execute() and then looks in two places: the
// parameters the command left in its request context, and the body rendered from a tiny skin. Most
// templates are bare markers that only prove which page was rendered, so the details are checked
// through the parameters. Environment, configuration and updater service outlive a single test,
// which is why the user data directory is set for each test and private mode and the updater state
// are put back.
ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace {

// These texts are joined and compared byte for byte, so the line breaks count. A report is
// expected to hold the interface list, then one of the two verdicts, then, with a server
// answering, the server list.
const std::string enabled = "STUN client was examined with success and is P2P enabled\n";
const std::string knownServer = "Known STUN servers: \n - 127.0.0.1:3478\n";
const std::string blocked = "STUN client was examined with success but is not P2P enabled (is UDP blocked?)\n";

// Reads the whole file anew on each call, so a polling caller sees text appended since its last
// look.
bool fileHolds(const std::string& path, const std::string& text)
{
    return readFile(path).find(text) != std::string::npos;
}

class NetworkCommandsTest : public ::testing::Test, public zarvo_test::MagicRequests
{
protected:
    static void SetUpTestSuite()
    {
        zarvo_test::loopbackOnlyNamespaceMissing();
        // The expectations below depend on these values: urlSupport reappears in the support URLs,
        // stunServer in the list of known servers. The discover template writes a comma after each
        // id, the last one included.
        zarvo_test::useTestSkin({{"error.tpt", "E=${_error_header}"},
                                 {"probe.tpt", "PROBE"},
                                 {"prompt_submit_report.tpt", "REPORT"},
                                 {"discover.tpt", "D @foreach (devices) {${.},}"},
                                 {"perform_firmware_update.tpt", "PERFORM ${newVersion}"},
                                 {"poll_update_status_jsonp.tpt", "(${update_active},${state})"}},
                                "deviceDriverInstallation=always\nstunServer=127.0.0.1\nstunServerDNS=127.0.0.1\n"
                                "urlSupport=help/desk\nlogSetting=*.trace\n");
    }
    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running, though TearDown still runs.
        if (!zarvo_test::loopbackOnlyNamespaceMissing().empty())
            GTEST_SKIP() << zarvo_test::loopbackOnlyNamespaceMissing();
        Environment::accessInstance()->setZarvoUserDataDir(data_.path());
    }
    void TearDown() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    void startStund()
    {
        const std::string stund = ExternalPeer::findProgram("stund");
        if (stund.empty())
            GTEST_SKIP() << "stund is not installed";
        ASSERT_TRUE(stun_.start({stund, "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", "3478", "-o", "3479"},
                                data_.file("stund.log"), ExternalPeer::Protocol::udp, 3478));
    }

    // Runs the command; the context stays for its parameters.
    bool execute(MagicCommand& command, const std::string& url)
    {
        // Replaces the context of the previous request, so values needed across two requests must
        // be copied first. The session stays the same for all requests of a test.
        request_ = context(url, false, session_);
        return command.execute(*request_);
    }
    // Needs an earlier execute(), since request_ is null until then.
    std::string parameter(const std::string& name) { return request_->params().get(name); }

    // Members are destroyed in reverse order, so the directory outlives the stund peer whose log
    // file lies in it.
    ConfigurationTestDir data_;
    ExternalPeer stun_;
    std::shared_ptr<TestSession> session_ = TestSession::create();
    std::unique_ptr<MagicContext> request_;
};

TEST_F(NetworkCommandsTest, ProbeReportsTheInterfacesThenTheNatAnalysis)
{
    // The set sorts the addresses and drops duplicates, which gives the expected text a fixed
    // order.
    std::set<std::string> addresses;
    getActiveInterfaces(addresses);
    std::string interfaces = "Active interfaces:\n";
    for (const std::string& address : addresses)
        interfaces += address + "\n";
    interfaces += "\n";
    EXPECT_EQ("Active interfaces:\n127.0.0.1\n127.0.0.2\n\n", interfaces);

    ProbeCommand probe;
    // No STUN server answers: the analysis says so.
    ASSERT_TRUE(execute(probe, "zarvo://self/probe"));
    // Compares only the beginning, leaving whatever follows the verdict open. This run has to come
    // before startStund(), because afterwards port 3478 answers.
    EXPECT_EQ(interfaces + blocked, parameter("results").substr(0, interfaces.size() + blocked.size()));

    startStund();
    ASSERT_TRUE(execute(probe, "zarvo://self/probe"));
    const std::string results = parameter("results");
    EXPECT_EQ(interfaces + enabled + knownServer,
              results.substr(0, interfaces.size() + enabled.size() + knownServer.size()))
        << results;
    // The search stops at the colon, so the local port may be any.
    EXPECT_NE(std::string::npos, results.find("Local address                  : 127.0.0.1:")) << results;
    EXPECT_EQ(HttpUtils::urlencode(results), parameter("results_encoded"));
    EXPECT_EQ("https://webservice.zarvo.invalid/help/desk/submit", parameter("probe_support_url"));
    EXPECT_EQ("2000011", parameter("probe_support_event_code"));
    EXPECT_EQ("PROBE", response());
}

TEST_F(NetworkCommandsTest, TheReportCarriesTheAnalysisAndTheLogsEnd)
{
    startStund();
    session_->setLastUsedEmail("a@zarvo.invalid");
    PromptSubmitReportCommand report;
    // No log file output yet.
    EXPECT_FALSE(execute(report, "zarvo://self/prompt_submit_report"));

    LogOutputFile* output = nullptr;
    ASSERT_TRUE(LogOutputFile::createEx(data_.path(), "report", output));
    ASSERT_NE(nullptr, output);
    // The markup is there on purpose: it must come back unchanged in "log" and escaped in
    // "log_html".
    ZLOG_INFO << "a line for the report </textarea><script>x()</script> & more";
    // The log thread writes the file.
    ASSERT_TRUE(test::waitUntil([output] { return fileHolds(output->persistentName(), "a line for the report"); }));
    ASSERT_TRUE(execute(report, "zarvo://self/prompt_submit_report"));
    EXPECT_EQ("REPORT", response());
    EXPECT_EQ("https://webservice.zarvo.invalid/help/desk", parameter("support_url"));
    EXPECT_EQ("4.3.0+24671", parameter("plugin_version"));
    EXPECT_EQ("", parameter("browser_info"));
    // The platform, a blank, then the (empty) OS string.
    EXPECT_EQ("Linux ", parameter("operating_system"));
    EXPECT_EQ("a@zarvo.invalid", parameter("email"));
    EXPECT_NE(std::string::npos, parameter("stun_results").find(knownServer)) << parameter("stun_results");
    EXPECT_EQ(output->persistentName(), parameter("logfilename"));
    // The file only grows while the program logs on.
    const std::string log = parameter("log");
    // Read after the log parameter was filled, so the file is at least as long as the copy and the
    // copy must be its beginning.
    const std::string file = readFile(output->persistentName());
    EXPECT_NE(std::string::npos, log.find("a line for the report </textarea><script>x()</script> & more"));
    EXPECT_EQ(log, file.substr(0, log.size()));
    // What the page shows can never end its text area.
    const std::string shown = parameter("log_html");
    EXPECT_NE(std::string::npos,
              shown.find("a line for the report &lt;/textarea&gt;&lt;script&gt;x()&lt;/script&gt; &amp; more"));
    // Looks at the entire shown log, not just the test's own line: a single raw '<' could start a
    // closing tag.
    EXPECT_EQ(std::string::npos, shown.find('<'));

    Configuration::instance->updateItem(1, "enablePrivateMode=1");
    // The result is kept so that private mode is switched off again before anything is checked. In
    // private mode the request still succeeds and names the log file, but its text is left empty.
    const bool answered = execute(report, "zarvo://self/prompt_submit_report");
    Configuration::instance->updateItem(1, "enablePrivateMode=0");
    EXPECT_TRUE(answered);
    EXPECT_EQ("", parameter("log"));
    EXPECT_EQ(output->persistentName(), parameter("logfilename"));
    // The output must be out of the logging system before its memory is freed, so it is deleted
    // only if uninstall reports success.
    if (LogHandle::uninstall(output, __FILE__, __LINE__))
        delete output;
}

TEST_F(NetworkCommandsTest, DiscoverListsTheAnsweringIdsSortedAndOnce)
{
    zarvo_test::LanTestDevice device("zeta-device");
    const uint16_t port = device.endpoint().port();
    // Four replies carry three ids: the device's default answer, "alpha", an id with markup, and
    // the default again. Dropping the markup and the repeat and sorting the rest gives
    // "alpha,zeta-device,", although zeta-device answered first.
    device.setScript([port](const zarvo_test::LanTestDevice::Received& received,
                            const zarvo_test::LanTestDevice::Replies& defaults) {
        if (received.socket != zarvo_test::LanTestDevice::discoveryPort)
            return defaults;
        const auto reply = [port](const std::string& id) {
            return zarvo_test::LanTestDevice::Reply{zarvo_test::LanTestDevice::discoveryPort,
                                                    zarvo_test::LanTestDevice::discoveryAnswer(id, {}, port)};
        };
        // An id that is no host name would be written into the page's HTML.
        return zarvo_test::LanTestDevice::Replies{defaults.at(0), reply("alpha"), reply("x\"><script>"),
                                                  defaults.at(0)};
    });
    // Discovery has to be pointed at the port the test device really got.
    Configuration::instance->updateItems(
        {"uDevicePort=" + std::to_string(device.endpoint(zarvo_test::LanTestDevice::discoveryPort).port()),
         "localDiscoveryTimeout=300", "localDiscoveryInterval=20", "disableLocalDiscovery=0"});
    // Must exist before the command runs to catch its message. The 11 bytes there are the length
    // of x"><script>.
    LogCapture log;
    DiscoverCommand discover;
    EXPECT_TRUE(execute(discover, "zarvo://self/discover"));
    EXPECT_EQ("D alpha,zeta-device,", response());
    EXPECT_TRUE(log.contains("Leaving out a discovered device id that is no host name (11 bytes)"));
    EXPECT_FALSE(device.received().empty());
}

TEST_F(NetworkCommandsTest, AnUpdateWaitingForItsDeviceIsAbortedToState7)
{
    // The directory "cam" matches the host parameter of the request, and 2.0 is above its
    // currentVersion of 1.0, so the page reports 2.0 as the new version.
    writeFile(data_.file("html_dd/cam/firmware/version.txt"), "2.0");
    writeFile(data_.file("html_dd/cam/firmware/firmware.bin"), std::string(2000, 'f'));
    const std::shared_ptr<FirmwareUpdaterService> service = FirmwareUpdaterService::instance();
    PerformFirmwareUpdateCommand perform;
    ASSERT_TRUE(execute(perform, "zarvo://self/perform_firmware_update?host=cam&currentVersion=1.0&macAddr=m"));
    EXPECT_EQ("PERFORM 2.0", response());
    // No device announces itself here: the update waits.
    ASSERT_TRUE(test::waitUntil(
        [&service] { return service->state() == FirmwareUpdaterService::WAITING_FOR_DEVICE; }));
    PollUpdateStatusJsonp poll;
    ASSERT_TRUE(execute(poll, "zarvo://self/poll_update_status_jsonp"));
    EXPECT_EQ("(true,1)", response());
    // The reply to the abort already shows state 7 while update_active is still true.
    ASSERT_TRUE(execute(poll, "zarvo://self/poll_update_status_jsonp?action=abort"));
    EXPECT_EQ("(true,7)", response());
    EXPECT_EQ(FirmwareUpdaterService::ABORTED, service->state());
    // The service is a shared instance, so its state is set back for whichever test comes next.
    service->forceState(FirmwareUpdaterService::NO_UPDATE_YET);
}

} // namespace
} // namespace zarvo
