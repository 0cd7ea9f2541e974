// The real quennic_app against the real library, without a device and in
// the host's own namespace: its command line, its signals, queries of the
// certificate and resource modes on a temporary data
// directory, and HTTPS GETs against lighttpd with a CA made
// here. Every run is a child process with its own HOME.
#include "app/quennic/quennic_child.h"

#include "support/startup_external_peer.h"
#include "support/test_certificate_authority.h"
#include "support/test_util.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

namespace zarvo {
namespace test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// An upper bound, not a delay: the waits poll and return as soon as the text or the exit shows, so
// its length costs time only when something goes wrong.
constexpr auto quennicAppPatience = 30s;

TEST(QuennicAppTest, CommandLineTable)
{
    const char* const illegal = "quennic_app \nIllegal options!\nUsage: quennic_app [options]\n";
    const struct
    {
        std::vector<std::string> args;
        // Both starts are compared with StartsWith, which accepts everything for an empty string,
        // so an empty one checks nothing about that stream.
        std::string outStart;
        std::string errStart;
        bool usage;
    } rows[] = {
        {{"--bogus"}, "", illegal, true},
        {{"-t", "x"}, "", illegal, true},
        {{"-e", "a", "-e", "b"}, "", illegal, true},
        {{"--echocommand"}, "", illegal, true},
        {{"--help"}, "Usage: quennic_app [options]\n", "", true},
        {{"--help", "--stun"}, "Usage: quennic_app [options]\n", "", true},
        {{"--version"}, "quennic_app 4.3.0", "", false},
        // The library starts on the default data directory, no mode matches.
        {{}, "", "Usage: quennic_app [options]\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        QuennicChild child;
        child.configureDefaultDataDir();
        EXPECT_EQ(1, child.run(row.args));
        EXPECT_THAT(child.out(), StartsWith(row.outStart));
        EXPECT_THAT(child.err(), StartsWith(row.errStart));
        // The listing is expected on the stream that the row gives a start for: --help has
        // outStart, so standard output is searched; --bogus has none, so standard error is.
        const std::string usage = row.outStart.empty() ? child.err() : child.out();
        if (row.usage) {
            EXPECT_THAT(usage, HasSubstr("Tunnel options:"));
            EXPECT_THAT(usage, HasSubstr("  --tunnels-count arg"));
        }
        expectNoSanitizerReport(child);
    }
}

// After start-up the library's log lines also reach standard output. The
// log thread hands them to the callback in its own time, so the client waits
// for them rather than ending at once.
TEST(QuennicAppTest, CallbackLogWritesLogLinesToStandardOutput)
{
    QuennicChild child;
    ASSERT_TRUE(child.start({"--homedir", child.dataDir(), "--callback-log", "-w"}));
    EXPECT_TRUE(child.waitForOutput("callback-log: ", quennicAppPatience)) << child.out();
    EXPECT_TRUE(child.waitForOutput("Waiting forever...\n", quennicAppPatience)) << child.err();
    child.signal(SIGINT);
    // waitExit reports a child killed by a signal as 128 plus its number, 130 for SIGINT, so 1
    // shows that the client caught the signal and ended itself.
    EXPECT_EQ(std::optional<int>(1), child.waitExit(quennicAppPatience));
    expectNoSanitizerReport(child);
}

// A running client that only waits: the target of the signal tests.
class WaitingClient : public testing::Test
{
protected:
    // Returns once the client says that it waits, so that a test's signal does not arrive during
    // start-up. `extra` goes after the fixed arguments.
    void startWaiting(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"--homedir", child_.dataDir(), "-w"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(child_.start(args));
        ASSERT_TRUE(child_.waitForOutput("Waiting forever...\n", quennicAppPatience)) << child_.err();
    }

    // gtest makes a new fixture for each test, so a child left running by a failed assertion is
    // killed with it and none is shared.
    QuennicChild child_;
};

TEST_F(WaitingClient, InterruptWithoutNiceExitEndsAtOnce)
{
    startWaiting();
    child_.signal(SIGINT);
    EXPECT_EQ(std::optional<int>(1), child_.waitExit(quennicAppPatience));
    // The exit code is 1 with and without --nice_exit, so the text on standard error is what tells
    // the two ways out apart.
    EXPECT_THAT(child_.err(), HasSubstr("Exit in signal handler: SIGINT. No --nice_exit argument -> no cleanup\n"));
    EXPECT_THAT(child_.err(), Not(HasSubstr("Cleanup")));
}

TEST_F(WaitingClient, InterruptWithNiceExitShutsDownFirst)
{
    startWaiting({"--nice_exit"});
    child_.signal(SIGINT);
    EXPECT_EQ(std::optional<int>(1), child_.waitExit(quennicAppPatience));
    EXPECT_THAT(child_.err(), HasSubstr("Exit in signal handler: SIGINT.\n"
                                        "Cleanup nicely (since --nice_exit was specified)\n"));
    EXPECT_THAT(child_.err(), HasSubstr("Cleanup done. Exiting\n"));
    EXPECT_THAT(child_.err(), Not(HasSubstr("hard exit")));
    expectNoSanitizerReport(child_);
}

TEST_F(WaitingClient, Usr2PrintsTheThreadsAndTheRunGoesOn)
{
    startWaiting();
    // The captured error text grows over the whole run, so round 2 asks for two end lines; asking
    // for one would succeed at once on the text of round 1.
    for (int round = 1; round <= 2; ++round) {
        child_.signal(SIGUSR2);
        ASSERT_TRUE(child_.waitForOutput("==== END SIGNAL USR2 HANDLER =============================\n", quennicAppPatience,
                                         true, round));
    }
    // Here running into the limit is the success, so the wait is short: it is spent in full on
    // each good run.
    EXPECT_EQ(std::nullopt, child_.waitExit(300ms)) << "still running";
    const std::string err = child_.err();
    const size_t begin = err.find("== BEGIN SIGNAL USR2 HANDLER =============================\n");
    ASSERT_NE(std::string::npos, begin);
    // The search starts at the handler's first line, so that the thread name in earlier log output
    // does not count.
    EXPECT_NE(std::string::npos, err.find("QuennicMAIN", begin)) << err;
    child_.signal(SIGINT);
    EXPECT_EQ(std::optional<int>(1), child_.waitExit(quennicAppPatience));
}

// The fingerprint as the two modes print it: "%02x" joined by ":" at
// creation, without leading zeros when shown.
std::string withoutLeadingZeros(const std::string& fingerprint)
{
    // A zero goes only if a hex digit follows it within the pair, so a byte of zero keeps one
    // digit: "0a:10:00" becomes "a:10:0".
    return std::regex_replace(fingerprint, std::regex("(^|:)0([0-9a-f])"), "$1$2");
}

TEST(QuennicAppTest, CertificateModesOnATemporaryDataDirectory)
{
    QuennicChild child;
    // Asked for once and kept, because each dataDir call writes the configuration again; all the
    // runs below build on the state that this one directory gathers.
    const std::string dataDir = child.dataDir();
    const std::string name = "quennic@test.zarvo.invalid";

    EXPECT_EQ(1, child.run({"--homedir", dataDir, "--create-self-signed-certificate", "-e", name}));
    // Each start empties the capture files, so out() holds this run alone and can be compared as a
    // whole.
    EXPECT_EQ("missing email or password\n", child.out());

    ASSERT_EQ(0, child.run({"--homedir", dataDir, "--create-self-signed-certificate", "-e", name, "-A", "secret"}))
        << child.err();
    std::smatch created;
    // smatch keeps iterators into the searched string, so the output needs a named copy that lives
    // as long as `created` is read.
    const std::string createdOut = child.out();
    // Fifteen pairs with a colon and one without make 16 bytes, 47 characters. The inner group
    // does not capture, so created[1] is the whole fingerprint.
    ASSERT_TRUE(std::regex_search(createdOut, created,
                                  std::regex("Created self signed cert with fingerprint \\[((?:[0-9a-f]{2}:){15}"
                                             "[0-9a-f]{2})\\]\n")))
        << createdOut;
    const std::string fingerprint = created[1];

    EXPECT_EQ(0, child.run({"--homedir", dataDir, "--show-fingerprint", name}));
    EXPECT_EQ(name + " has fingerprint: " + withoutLeadingZeros(fingerprint) + "\n", child.out());

    EXPECT_EQ(0, child.run({"--homedir", dataDir, "--certificates"}));
    EXPECT_THAT(child.out(), HasSubstr(name + "\n"));

    EXPECT_EQ(1, child.run({"--homedir", dataDir, "--show-fingerprint", "nobody"}));
    EXPECT_EQ("could not get fingerprint for certificate: nobody\n", child.out());
    expectNoSanitizerReport(child);
}

TEST(QuennicAppTest, PrefixesListTheSkins)
{
    QuennicChild child;
    const std::string dataDir = child.dataDir();
    // The first start of a version clears the data directory's skins.
    EXPECT_EQ(0, child.run({"--homedir", dataDir, "--prefixes"}));
    boost::filesystem::create_directories(dataDir + "/skins/quennicskin");
    EXPECT_EQ(0, child.run({"--homedir", dataDir, "--prefixes"}));
    EXPECT_THAT(child.out(), HasSubstr("quennicskin\n"));
    EXPECT_THAT(child.out(), HasSubstr("zarvo\n")) << "the packaged default skin";
    expectNoSanitizerReport(child);
}

TEST(QuennicAppTest, InstallStaticResourcesWritesTheBuiltInFiles)
{
    QuennicChild child;
    const std::string target = child.home().file("resources");
    EXPECT_EQ(0, child.run({"--homedir", child.dataDir(), "--install-static-resources", target}));
    for (const char* file : {"roots/cacert.pem", "roots/ca.crt", "users/guest.crt", "users/guest.key"})
        EXPECT_TRUE(boost::filesystem::is_regular_file(target + "/" + file)) << file;
    expectNoSanitizerReport(child);
}

// lighttpd over HTTPS on 127.0.0.1 with a server certificate of a CA made
// here; the client trusts that CA through its data directory's bundle.
class HttpsPeer : public testing::Test
{
protected:
    void SetUp() override
    {
        const std::string lighttpd = ExternalPeer::findProgram("lighttpd");
        // The CA is made only when lighttpd was found. GTEST_SKIP leaves SetUp, and gtest then
        // does not run the test body.
        if (lighttpd.empty() || !ca_.create(dir_.path()))
            GTEST_SKIP() << "lighttpd (with lighttpd-mod-openssl) is not installed (scripts/install-deps.sh)";
        writeFile(dir_.file("www/page.txt"), "served through lighttpd\n");
        port_ = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
        // The rows depend on two settings: mimetype.assign gives the text/plain they expect, and
        // url.redirect sends /moved to /page.txt.
        writeFile(dir_.file("lighttpd.conf"),
                  "server.document-root = \"" + dir_.file("www") + "\"\n" +
                      "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port_) + "\n" +
                      "server.modules = (\"mod_openssl\", \"mod_redirect\")\n"
                      "server.errorlog = \"" + dir_.file("lighttpd.err") + "\"\n" +
                      "ssl.engine = \"enable\"\nssl.pemfile = \"" + ca_.serverCertFile() + "\"\n" +
                      "ssl.privkey = \"" + ca_.serverKeyFile() + "\"\n" +
                      "mimetype.assign = (\".txt\" => \"text/plain\")\n"
                      "url.redirect = (\"^/moved$\" => \"/page.txt\")\n");
        ASSERT_TRUE(lighttpd_.start({lighttpd, "-D", "-f", dir_.file("lighttpd.conf")}, dir_.file("lighttpd.out"),
                                    ExternalPeer::Protocol::tcp, port_));
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

    // Members are destroyed in reverse order: lighttpd_ goes before dir_, which holds its
    // configuration, page and log.
    ConfigurationTestDir dir_;
    zarvo_test::TestCertificateAuthority ca_;
    ExternalPeer lighttpd_;
    uint16_t port_ = 0;
};

TEST_F(HttpsPeer, HttpGetRows)
{
    // The page ends with one newline and the client adds another after the body, hence the empty
    // line.
    const std::string page = "text/plain\nserved through lighttpd\n\n";
    const uint16_t closedPort = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    const struct
    {
        std::string url;
        int code;
        // The redirect row prints the address asked for, yet the status and body of the page it
        // leads to. The 404 row gets an answer and still ends with 1.
        std::string out;
    } rows[] = {
        {url("/page.txt"), 0, url("/page.txt") + ", status: 200, Content-Type: " + page},
        {url("/moved"), 0, url("/moved") + ", status: 200, Content-Type: " + page},
        {url("/missing.txt"), 1, url("/missing.txt") + ", status: 404, Content-Type: text/html\n"},
        {"https://127.0.0.1:" + std::to_string(closedPort) + "/page.txt", 1, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        QuennicChild child;
        const std::string dataDir = child.dataDir();
        // Each row has a new child and so a new data directory; the CA has to be put into its
        // bundle before the client starts.
        writeFile(dataDir + "/roots/cacert.pem", readFile(ca_.caFile()));
        EXPECT_EQ(row.code, child.run({"--homedir", dataDir, "--http", row.url}));
        // An empty prefix would match any output, so the row without an answer is compared
        // exactly.
        if (row.out.empty())
            EXPECT_EQ("", child.out());
        else
            EXPECT_THAT(child.out(), StartsWith(row.out));
        expectNoSanitizerReport(child);
    }
}

} // namespace
} // namespace test
} // namespace zarvo
