/*
 * Checks the syslog output from three sides: the strings it builds from level, facility, time and
 * host name, the fields a real rsyslogd parses from what it sends, and the way outputs enter and
 * leave the logging core. Settings come in by two routes: activateSyslog reads the configuration
 * and an option string and adds an output, while updateSyslogSettings takes a SyslogConfig and
 * replaces the output it installed before. The fixture restarts logging around each test and
 * resets the syslog settings first, since both are shared by the whole process. Errors the output
 * reports about itself are read back through capture_.
 */
#include "util/syslog_adapter.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/log.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/startup_external_peer.h"
#include "support/syslog_receiver.h"

// The ZLOG_INFO lines below log under this module. SetUp enables it at info, without which they
// would depend on the default mask.
ZARVO_LOG_MODULE(APP_TEST);

namespace zarvo {
namespace {

using namespace std::chrono_literals;
namespace pt = boost::posix_time;

// The host name expected when the settings name none. The buffer is zeroed and one byte longer
// than the size passed on, so a name cut short still ends in a null.
std::string localHostName()
{
    char name[1024] = {};
    return gethostname(name, sizeof(name) - 1) == 0 ? name : "unknown";
}

// Facility 16 gives an info line the priority 16 * 8 + 6 = 134. An empty hostName makes the header
// carry the machine's own name.
SyslogConfig receiverSettings(uint16_t port, const std::string& hostName = "")
{
    SyslogConfig config;
    config.host = "127.0.0.1";
    config.port = port;
    config.hostName = hostName;
    config.facility = 16;
    config.enabled = true;
    return config;
}

// Counts by adapter name, so that outputs of other kinds do not disturb the tests' arithmetic.
size_t installedSyslogOutputs()
{
    std::vector<Log::LogAdapterId> adapters;
    Log::getAdapters(adapters);
    return std::count_if(adapters.begin(), adapters.end(),
                         [](const Log::LogAdapterId& id) { return id.name == "syslog"; });
}

// Takes the place of the network sender through overrideSender, so that a test can count what an
// adapter sends without a socket.
class RecordingSender : public SyslogSender
{
public:
    void send(const std::ostringstream& message) override { messages.push_back(message.str()); }
    std::vector<std::string> messages;
};

// Every test runs on a logging core of its own, so that the outputs it
// installed go with it; lines are written before the statement returns.
class SyslogAdapterTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Static, so the directory outlives this function and is still there while the tests run.
        static ConfigurationTestDir dir;
        Configuration::instance->readConfigFile(dir.path(), true, "");
    }

    void SetUp() override
    {
        LogHandle::stop();
        LogHandle::start();
        Log::enableEnum(Log::APP_TEST, LogMask::info, __FILE__, __LINE__);
        // Made only after the restart and released before the next one in TearDown: the capture
        // has to live within one run of the logging core.
        capture_.emplace();
        // With an empty host, activateSyslog("") installs nothing, so a test starts without a
        // configured output.
        setConfiguration("", 514, 16);
    }

    void TearDown() override
    {
        capture_.reset();
        LogHandle::stop();
        LogHandle::start();
    }

    // Port and facility go in unchecked, which lets a test configure the facility 24 that
    // activateSyslog must refuse.
    static void setConfiguration(const std::string& host, int port, int facility)
    {
        Configuration::instance->updateItems({"syslogHost=" + host,
                                              "syslogPort=" + std::to_string(port),
                                              "syslogFacility=" + std::to_string(facility)});
    }

    std::optional<LogCapture> capture_;
    SyslogReceiver receiver_;
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test would run on without a receiver.
#define START_RECEIVER_OR_SKIP()                                                                  \
    if (!receiver_.start())                                                                       \
    GTEST_SKIP() << "rsyslogd is not installed (scripts/install-deps.sh installs it) or did not "   \
                    "start"

// The priority is facility * 8 + severity: error at facility 16 is 128 + 3 = 131, info at facility
// 23 is 184 + 6 = 190. Levels below debug in detail, and the special ones, share debug's severity
// 7. 0x117 keeps its low byte 0x17, which is 23 again.
TEST_F(SyslogAdapterTest, MessagePiecesFollowTheLevelAndFacility)
{
    struct Row
    {
        LogMask::log_t level;
        uint32_t facility;
        const char* pri;
    } rows[] = {
        {LogMask::fatal, 16, "<129>"}, {LogMask::error, 16, "<131>"}, {LogMask::warn, 16, "<132>"},
        {LogMask::info, 16, "<134>"},  {LogMask::debug, 16, "<135>"}, {LogMask::trace, 16, "<135>"},
        {LogMask::forcd, 16, "<135>"}, {LogMask::all, 16, "<135>"},   {LogMask::info, 23, "<190>"},
        {LogMask::info, 0x117, "<190>"}, // only the low 8 bits of the facility count
    };
    for (const Row& row : rows) {
        SyslogConfig config = receiverSettings(9);
        config.facility = row.facility;
        SyslogAdapter adapter(config);
        EXPECT_EQ(adapter.createPri(row.level), row.pri) << "level " << row.level;
    }

    const pt::ptime time(boost::gregorian::date(2023, 12, 5), pt::time_duration(3, 25, 5));
    EXPECT_EQ(SyslogAdapter::formatTime(time), "Dec 05 03:25:05");
    // The header ends in a space because the body is appended to it directly.
    EXPECT_EQ(SyslogAdapter(receiverSettings(9, "box")).createHeader(time), "Dec 05 03:25:05 box ");
    EXPECT_EQ(SyslogAdapter(receiverSettings(9)).createHeader(time),
              "Dec 05 03:25:05 " + localHostName() + " ");
    EXPECT_EQ(SyslogAdapter::createBody("text"), "zarvo: text");
}

// The syslog time is written by hand; the date-and-time library's facet with
// the same pattern is the reference.
TEST_F(SyslogAdapterTest, TimeReadsAsTheTimeFacetWritesIt)
{
    // The edges: a one-digit day at midnight, a leap day whose 999999 microseconds must be dropped
    // and not rounded up to the next second, and the last second of a year.
    std::vector<pt::ptime> times = {
        {boost::gregorian::date(2024, 1, 1), pt::time_duration(0, 0, 0)},
        {boost::gregorian::date(2024, 2, 29), pt::time_duration(9, 5, 7) + pt::microseconds(999999)},
        {boost::gregorian::date(2023, 12, 31), pt::time_duration(23, 59, 59)},
    };
    // Covers every month name. December asks for 12:48:60, which the library carries over to
    // 12:49:00 before either side formats it.
    for (int month = 1; month <= 12; ++month)
        times.emplace_back(boost::gregorian::date(2023, month, 9 + month),
                           pt::time_duration(month, 4 * month, 5 * month));
    for (const pt::ptime& time : times) {
        std::ostringstream reference;
        // The locale owns the facet and deletes it, so the bare new does not leak.
        reference.imbue(std::locale(std::locale::classic(), new pt::time_facet("%b %d %H:%M:%S")));
        reference << time;
        EXPECT_EQ(SyslogAdapter::formatTime(time), reference.str()) << time;
    }
}

TEST_F(SyslogAdapterTest, ReceiverParsesPriorityTimeHostAndTag)
{
    START_RECEIVER_OR_SKIP();
    struct Row
    {
        LogMask::log_t level;
        const char* hostName;
        const char* marker;
        const char* pri;
    } rows[] = {
        {LogMask::fatal, "box", "m-fatal", "129"}, {LogMask::error, "box", "m-error", "131"},
        {LogMask::warn, "box", "m-warn", "132"},   {LogMask::info, "box", "m-info", "134"},
        {LogMask::forcd, "box", "m-forcd", "135"}, {LogMask::info, "", "m-local", "134"},
    };
    // Read once and passed to each print, so one expected time holds for all rows even if the
    // clock ticks meanwhile.
    const pt::ptime now = pt::second_clock::local_time();
    for (const Row& row : rows)
        SyslogAdapter(receiverSettings(receiver_.port(), row.hostName))
            .print(row.level, now, "", std::string("header: ") + row.marker);

    // rsyslog prints the day space-padded, as RFC 3164 writes it.
    std::ostringstream expectedTime;
    expectedTime.imbue(std::locale(std::locale::classic(), new pt::time_facet("%b %e %H:%M:%S")));
    expectedTime << now;
    for (const Row& row : rows) {
        // Each row has its own marker, so exactly one line may match it; a second would mean a
        // message was sent twice.
        const std::vector<std::string> lines = receiver_.waitFor(row.marker);
        ASSERT_EQ(lines.size(), 1u) << row.marker;
        EXPECT_EQ(syslogField(lines[0], "pri"), row.pri) << lines[0];
        EXPECT_EQ(syslogField(lines[0], "time"), expectedTime.str()) << lines[0];
        EXPECT_EQ(syslogField(lines[0], "host"), *row.hostName ? row.hostName : localHostName()) << lines[0];
        // The receiver splits the body "zarvo: header: m-info" after the first colon: the tag
        // keeps the colon and the message keeps the space that follows.
        EXPECT_EQ(syslogField(lines[0], "tag"), "zarvo:") << lines[0];
        EXPECT_EQ(syslogField(lines[0], "msg"), std::string(" header: ") + row.marker) << lines[0];
    }
}

TEST_F(SyslogAdapterTest, StartUpOutputFollowsConfigurationAndOption)
{
    START_RECEIVER_OR_SKIP();
    const std::string port = std::to_string(receiver_.port());

    // The configuration alone.
    setConfiguration("127.0.0.1", receiver_.port(), 16);
    ASSERT_TRUE(activateSyslog(""));
    ZLOG_INFO << "from-configuration";
    std::vector<std::string> lines = receiver_.waitFor("from-configuration");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(syslogField(lines[0], "pri"), "134");
    // The match stops at the opening bracket, so the check does not depend on the line number of
    // the log statement.
    EXPECT_NE(lines[0].find("[__APP_TEST,info_] syslog_adapter_test.cpp("), std::string::npos)
        << "the text carries its header: " << lines[0];

    // A host alone keeps the configured port and facility.
    setConfiguration("", receiver_.port(), 20);
    ASSERT_TRUE(activateSyslog("127.0.0.1"));
    // Host, port and facility.
    setConfiguration("", 9, 16);
    // The configured port 9 and facility 16 must lose to the option: otherwise the line would not
    // reach the receiver, or would arrive as a second 134 instead of 190.
    ASSERT_TRUE(activateSyslog("127.0.0.1:" + port + ":23"));
    ZLOG_INFO << "from-options";
    // activateSyslog adds outputs without removing earlier ones, so one log line arrives three
    // times, with facilities 16, 20 and 23: 134, 160 + 6 = 166 and 190.
    lines = receiver_.waitFor("from-options", 3);
    std::vector<std::string> pris;
    for (const std::string& line : lines)
        pris.push_back(syslogField(line, "pri"));
    std::sort(pris.begin(), pris.end());
    EXPECT_EQ(pris, (std::vector<std::string>{"134", "166", "190"}));
}

// A valid port lies in 1 to 65535 and a valid facility in 0 to 23. The eleven-digit port must be
// refused too, not wrapped into range. No host in either place is no error: the call returns false
// and installs nothing.
TEST_F(SyslogAdapterTest, BadOptionsInstallNothing)
{
    struct Row
    {
        const char* configuredHost;
        const char* option;
        bool installed;
        const char* logged; // "" when nothing is expected
    } rows[] = {
        {"", "", false, ""},
        {"127.0.0.1", "", true, ""},
        {"", "127.0.0.1:1514:23", true, ""},
        {"", "a:b:c:d", false, "Too many tokens in syslog option: 'a:b:c:d'"},
        {"", "127.0.0.1:1514:24", false, "Invalid port or facility in syslog option: '127.0.0.1:1514:24'"},
        {"", "127.0.0.1:0", false, "Invalid port or facility"},
        {"", "127.0.0.1:65536", false, "Invalid port or facility"},
        {"", "127.0.0.1:99999999999", false, "Invalid port or facility"},
        {"", "127.0.0.1:x", false, "Invalid port or facility"},
        {"", "127.0.0.1:514:-1", false, "Invalid port or facility"},
    };
    for (const Row& row : rows) {
        setConfiguration(row.configuredHost, 1514, 16);
        // Cleared for each row, so that a message logged for an earlier row cannot satisfy this
        // one.
        capture_->clear();
        // Outputs of the accepted rows stay installed and add up, so each row is judged by the
        // difference: the second goes from 0 to 1, the third from 1 to 2, and the refused ones
        // leave 2.
        const size_t before = installedSyslogOutputs();
        EXPECT_EQ(activateSyslog(row.option), row.installed) << "'" << row.option << "'";
        EXPECT_EQ(installedSyslogOutputs(), before + (row.installed ? 1 : 0)) << "'" << row.option << "'";
        if (*row.logged) {
            EXPECT_TRUE(capture_->contains(row.logged)) << "'" << row.option << "'";
        }
    }

    setConfiguration("127.0.0.1", 514, 24);
    EXPECT_FALSE(activateSyslog("")) << "a configured facility above 23 is refused too";
}

TEST_F(SyslogAdapterTest, UpdateReplacesRemovesAndRestoresTheDefaultMask)
{
    START_RECEIVER_OR_SKIP();
    // Debug has to be off beforehand, or the checks that the pattern turns it on and the next
    // update turns it off would prove nothing.
    ASSERT_FALSE(Log::enabled(Log::DEFAULT, LogMask::debug));

    SyslogConfig first = receiverSettings(receiver_.port(), "first");
    first.logPattern = "*.debug";
    ASSERT_TRUE(updateSyslogSettings(first));
    EXPECT_EQ(installedSyslogOutputs(), 1u);
    EXPECT_TRUE(Log::enabled(Log::DEFAULT, LogMask::debug));
    EXPECT_TRUE(Log::enabled(Log::API, LogMask::debug));

    // These settings carry no logPattern, so the masks that "*.debug" had raised must fall back.
    ASSERT_TRUE(updateSyslogSettings(receiverSettings(receiver_.port(), "second")));
    EXPECT_EQ(installedSyslogOutputs(), 1u);
    EXPECT_FALSE(Log::enabled(Log::DEFAULT, LogMask::debug)) << "the saved mask comes back";
    ZLOG_INFO << "after-replace";
    const std::vector<std::string> lines = receiver_.waitFor("after-replace");
    // One line, from the host "second", shows that the first output is really gone and not just
    // unlisted.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(syslogField(lines[0], "host"), "second");

    SyslogConfig disabled = receiverSettings(receiver_.port());
    disabled.enabled = false;
    // True here means the settings were applied, not that an output exists: disabling removes the
    // old one and installs none.
    EXPECT_TRUE(updateSyslogSettings(disabled));
    EXPECT_EQ(installedSyslogOutputs(), 0u);
}

TEST_F(SyslogAdapterTest, UpdateAfterLoggingRestartDoesNotDeleteTwice)
{
    ASSERT_TRUE(updateSyslogSettings(receiverSettings(9)));
    // Released before the stop, as in TearDown, whose own reset then finds the optional empty and
    // does nothing.
    capture_.reset();
    LogHandle::stop(); // deletes the output
    LogHandle::start();
    EXPECT_EQ(installedSyslogOutputs(), 0u);
    // This update would normally remove the output installed before, but the restart has already
    // deleted it: it must notice that and only install the new one.
    ASSERT_TRUE(updateSyslogSettings(receiverSettings(9)));
    EXPECT_EQ(installedSyslogOutputs(), 1u);
}

TEST_F(SyslogAdapterTest, ExpiredOutputSendsNothingButStaysListed)
{
    SyslogConfig config = receiverSettings(9);
    config.expirySeconds = 1;
    // Two adapters share the settings: this one, with the recording sender, shows what is sent,
    // and the one installed below shows what stays listed.
    SyslogAdapter adapter(config);
    auto sender = std::make_shared<RecordingSender>();
    adapter.overrideSender(sender);
    ASSERT_TRUE(updateSyslogSettings(config));

    // Read after both adapters exist, so the wait below cannot begin before their time has started
    // to run.
    const auto madeAt = std::chrono::system_clock::now();
    adapter.print(LogMask::info, pt::second_clock::local_time(), "", "before");
    ASSERT_EQ(sender->messages.size(), 1u);
    // The expiry is counted on the wall clock, in whole seconds: let it pass.
    while (std::chrono::system_clock::now() < madeAt + 1500ms)
        std::this_thread::sleep_for(50ms);
    adapter.print(LogMask::info, pt::second_clock::local_time(), "", "after");
    EXPECT_EQ(sender->messages.size(), 1u);
    EXPECT_EQ(installedSyslogOutputs(), 1u);
}

TEST_F(SyslogAdapterTest, AFailedConnectReportsItsOwnError)
{
    // Without SO_BROADCAST the kernel refuses to connect to the broadcast
    // address, so every resolved address fails before anything is sent.
    UdpSyslogSender sender("255.255.255.255", 514);
    // The constructor does not throw: the failure shows only as one log line, naming host, port
    // and the system's reason.
    const std::vector<std::string> lines = capture_->linesContaining("Could not set up syslog log adapter");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("255.255.255.255:514: Permission denied"), std::string::npos) << lines[0];
}

TEST_F(SyslogAdapterTest, DeadReceiverCostsBoundedErrorLinesAndNoLoop)
{
    // Nothing listens there: the kernel answers with "port unreachable", and
    // the connected socket reports it on a later send.
    const uint16_t closedPort = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::udp);
    // This succeeds although nobody listens, since connecting a UDP socket sends nothing and
    // cannot find that out.
    ASSERT_TRUE(updateSyslogSettings(receiverSettings(closedPort)));
    constexpr int sends = 20;
    for (int i = 0; i < sends; ++i)
        ZLOG_INFO << "line " << i;

    const std::vector<std::string> failures = capture_->linesContaining("Could not send syslog message [");
    // The first send cannot yet know of the closed port, so the refusal surfaces on later ones: at
    // least one failure in 20 lines, and at most one for each line.
    EXPECT_GE(failures.size(), 1u);
    EXPECT_LE(failures.size(), static_cast<size_t>(sends));
    // Looks for the phrase a second time after its first place. It would be there if a failure
    // line had gone out through syslog, failed in turn and been quoted in the next report, which
    // is how a loop would begin.
    for (const std::string& line : failures) {
        EXPECT_EQ(line.find("Could not send", line.find("Could not send") + 1), std::string::npos)
            << "a failure line was itself sent: " << line;
    }
}

} // namespace
} // namespace zarvo
