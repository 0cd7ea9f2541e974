// A new user's first runs of the real quennic_app: each failure a user can
// run into says what went wrong in one line on standard error, with the exit
// code the program always had, and a fresh data directory works through the
// run script. Rows that reach for names or devices run only in a namespace
// of their own with nothing but loopback, where every lookup fails at once
// and nothing leaves the machine.
#include "app/quennic/quennic_child.h"

#include "support/netns_guard.h"
#include "support/startup_external_peer.h"
#include "support/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <regex>
#include <sstream>

namespace zarvo {
namespace test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// Start-up and shutdown of a sanitized library on a loaded machine; the run
// script's row also checks that the build is up to date.
constexpr auto quennicFirstUsePatience = 120s;

// What a row's prepare hands to the test. Rows fill it by position, so the order of the fields
// matters: with two values the program stays empty and quennic_app is started directly; with
// three, the program must itself name quennic_app or a script that runs it.
struct Invocation
{
    std::vector<std::string> args;
    // Compared by hasLine: a line that ends in a blank matches as a prefix, any other must match
    // in full.
    std::string line; // the whole line expected on standard error; empty: none
    std::vector<std::string> program = {}; // what runs instead of quennic_app itself, args appended
};

// One case of the table. The test calls prepare before the start, to set up the child's files and
// environment and to build the command, and alsoCheck after the exit, when the output is complete.
// Rows fill the fields by position, so a row that needs root but has no further check must still
// give nullptr for alsoCheck.
struct Row
{
    const char* what;
    bool needsNamespace;
    std::function<Invocation(QuennicChild&)> prepare;
    int exitCode;
    std::function<void(QuennicChild&)> alsoCheck = nullptr;
    bool needsRoot = false; // to mount a file system or to act as another user
};

// A data directory of the child's with the built-in guest profile, so that
// sessions open without a portal.
std::string dataDirWithGuest(QuennicChild& child, const std::string& extraConfig = "")
{
    // Uses the row's own child for a complete earlier run and waits for it, so the store is in
    // place before the row's command starts.
    const std::string dataDir = child.dataDir(extraConfig);
    EXPECT_EQ(0, child.run({"--homedir", dataDir, "--install-static-resources", dataDir}, quennicFirstUsePatience)) << child.err();
    return dataDir;
}

// The port comes from the helper as free and this test puts no listener on it, so a connection
// there is refused at once instead of timing out.
std::string refusedLoopbackUrl()
{
    return "http://127.0.0.1:" + std::to_string(ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp)) + "/";
}

// Returns the first fingerprint in the text without its brackets, or an empty string when there is
// none; a caller's expected line then holds an empty pair of brackets and does not match.
std::string fingerprintOf(const std::string& out)
{
    std::smatch match;
    const std::regex created("Created self signed cert with fingerprint \\[([0-9a-f:]+)\\]");
    return std::regex_search(out, match, created) ? match[1].str() : "";
}

// The mask drops the file type bits and keeps the permissions with the set-id and sticky bits. A
// path that cannot be read gives 0, so a missing file fails a comparison with a mode such as 0600.
mode_t modeOf(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A whole line of the text; a line expected to end in a blank is the start
// of a line (a status number and its text follow).
bool hasLine(const std::string& text, const std::string& line)
{
    // The line must not be empty, because back() on an empty string is undefined; the test checks
    // that first. For example "zarvoStreamOpen(x) failed: " accepts any line that begins so, while
    // a line without the final blank must be equal from end to end.
    std::istringstream in(text);
    for (std::string each; std::getline(in, each);)
        if (line.back() == ' ' ? each.rfind(line, 0) == 0 : each == line)
            return true;
    return false;
}

// A TCP port on every address of the test's network that a listening socket
// of the test holds for the rest of the program.
int heldTcpPort()
{
    // The static makes one socket serve all calls, and its descriptor is never closed, which keeps
    // the port taken. SOCK_CLOEXEC keeps the descriptor out of the programs that the test starts.
    static const int port = [] {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        // The zeroed address asks for any address and port 0, so the kernel picks a free port at
        // bind and getsockname reads it back. The chain stops at the first failure; the port may
        // then still be 0, which the expectation below reports.
        const bool held = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                          ::listen(listener, 1) == 0 &&
                          ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        EXPECT_TRUE(held) << "no port to hold";
        return static_cast<int>(ntohs(address.sin_port));
    }();
    return port;
}

// quennic_app run by a shell that prepares its standard output with `redirection`.
Invocation withStandardOutput(QuennicChild& child, const std::string& redirection, std::string line)
{
    // With sh -c the first word after the script becomes $0 and the rest $@, so $0 is quennic_app
    // and the row's arguments follow. The shell applies the redirection before exec, and exec
    // leaves no shell behind, so the exit code is quennic_app's own.
    return Invocation{{"--homedir", child.dataDir(), "--prefixes"}, std::move(line),
                      {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection, QuennicChild::appPath()}};
}

// The run script over this build, with the arguments; it may install only
// into the default data directory under HOME.
Invocation runScript(QuennicChild& child, std::vector<std::string> args, std::string line)
{
    // Set in the child's environment, so that the script uses the build under test.
    child.setEnvironment("ZARVO_BUILD_DIR", std::string(ZARVO_BUILD_DIR));
    return Invocation{std::move(args), std::move(line), {"/bin/bash", std::string(ZARVO_SOURCE_DIR) + "/scripts/run.sh"}};
}

void expectNothingInstalled(QuennicChild& child)
{
    // The guest key stands for the whole installation: the script's first run with a valid command
    // puts it at this path, as the last row of the table shows.
    EXPECT_FALSE(boost::filesystem::exists(child.home().file(".zarvo/users/guest.key"))) << "the run script installed keys";
}

// A data directory that a user other than root owns: `nobody` runs
// quennic_app there, so that modes are enforced as for any user.
std::string dataDirOfNobody(QuennicChild& child)
{
    // The configuration must be written before the chown, so that it changes hands too. The
    // child's home is opened to 0755 because nobody must pass through it to reach the data
    // directory.
    const std::string dataDir = child.dataDir();
    ::chmod(child.home().path().c_str(), 0755);
    EXPECT_EQ(0, runCommand("chown -R nobody: " + dataDir));
    return dataDir;
}

std::vector<std::string> asNobody()
{
    // A command prefix: the row's arguments are appended after the path of quennic_app. Changing
    // the user takes root, so rows that use this set needsRoot. Clearing the groups keeps root's
    // supplementary groups from granting access that a plain user lacks.
    return {ExternalPeer::findProgram("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups",
            QuennicChild::appPath()};
}

// A data directory whose configuration file is a directory: it exists, and
// no one, root included, can read it as a file.
std::string dataDirWithUnreadableConfiguration(QuennicChild& child)
{
    const std::string dataDir = child.dataDir();
    const std::string file = dataDir + "/zarvo_config.ini";
    // The file has to go first, since a directory cannot be created under a name that a file
    // holds.
    boost::filesystem::remove(file);
    boost::filesystem::create_directory(file);
    return dataDir;
}

// "Is a directory" is the system's text for EISDIR, so this line fits only a data directory from
// dataDirWithUnreadableConfiguration.
std::string unreadableLine(const std::string& dataDir)
{
    return "quennic_app: could not read " + dataDir + "/zarvo_config.ini: Is a directory; its settings are not "
           "applied and it is left as it is";
}

// The rows append the refused value as it was typed. With a value the line no longer ends in a
// blank, so hasLine compares it in full, value included.
const std::string kBadWebPort = "quennic_app: --web-service-port must be a port 1-65535, or 0 for no web service, not ";

// The table is built before main, but its lambdas run inside the test. A skipped row therefore
// creates no files and looks for no program such as setpriv or unshare.
const Row kRows[] = {
    {"an unknown option is named with the parser's reason", false,
     [](QuennicChild&) { return Invocation{{"--frobnicate"}, "quennic_app: unrecognised option '--frobnicate'"}; }, 1},
    {"a value that is no number is named", false,
     [](QuennicChild&) {
         return Invocation{{"-t", "abc"}, "quennic_app: the argument ('abc') for option '--times' is invalid"};
     },
     1},
    {"a negative times is refused before the STUN mode runs", false,
     [](QuennicChild&) { return Invocation{{"-t", "-1", "--stun"}, "quennic_app: --times must be 0 or more (0: no pass), not -1"}; },
     1},
    {"a negative tunnel port base is refused, not wrapped", false,
     [](QuennicChild&) {
         // Cut to 16 bits, -1 would become 65535, a valid port, so the range has to be checked on
         // the signed value.
         return Invocation{{"--tunnels-port-base", "-1"}, "quennic_app: --tunnels-port-base must be a port 1-65535, not -1"};
     },
     1},
    {"a web service port that is no number", false,
     [](QuennicChild&) { return Invocation{{"-W", "abc"}, kBadWebPort + "abc"}; }, 1},
    {"a web service port above 65535", false,
     [](QuennicChild&) { return Invocation{{"-W", "70000"}, kBadWebPort + "70000"}; }, 1},
    {"a negative web service port", false,
     [](QuennicChild&) { return Invocation{{"--web-service-port=-1"}, kBadWebPort + "-1"}; }, 1},
    {"a tunnel's local port above 65535 is refused before start-up", false,
     [](QuennicChild& child) {
         // Cut to 16 bits, 70000 would become 4464 (70000 - 65536) and the tunnel would listen on
         // a port nobody asked for.
         return Invocation{{"--homedir", child.dataDir(), "-q", "x", "--tunnel", "70000:localhost:80"},
                           "quennic_app: --tunnel 70000:localhost:80: the local port must be 0-65535 (0: any free port), "
                           "not 70000"};
     },
     1},
    {"an echo test of no bytes is refused before start-up, with no placeholder named", false,
     [](QuennicChild& child) {
         return Invocation{{"--homedir", child.dataDir(), "-q", "x", "--echotest", "0"},
                           "quennic_app: --echotest must be 1 or more (bytes), not 0"};
     },
     1, [](QuennicChild& child) { EXPECT_THAT(child.err(), Not(HasSubstr("placeholder"))); }},
    {"a full standard output fails the run", false,
     [](QuennicChild& child) {
         // Writes to /dev/full fail with ENOSPC, whose text ends the expected line.
         return withStandardOutput(child, "> /dev/full",
                                   "quennic_app: could not write to standard output: No space left on device");
     },
     1},
    {"a closed standard output fails the run", false,
     [](QuennicChild& child) {
         // The shell closes descriptor 1 before exec, so a write to it fails with EBADF, "Bad file
         // descriptor".
         return withStandardOutput(child, ">&-", "quennic_app: could not write to standard output: Bad file descriptor");
     },
     1},
    {"a closed pipe ends the run by SIGPIPE, silently", false,
     [](QuennicChild& child) {
         // head -c 0 leaves without reading, so quennic_app writes into a closed pipe and dies of
         // signal 13, which the shell counts as 128 + 13 = 141. Without pipefail the status would
         // be head's 0. The echo goes to standard error, where the line is looked for, and as the
         // last command it gives the row its exit code 0.
         return Invocation{{"--homedir", child.dataDir(), "--prefixes"}, "pipeline status 141",
                           {"/bin/bash", "-c", "set -o pipefail; \"$0\" \"$@\" | head -c 0; echo \"pipeline status $?\" >&2",
                            QuennicChild::appPath()}};
     },
     0, [](QuennicChild& child) { EXPECT_THAT(child.err(), Not(HasSubstr("could not write"))); }},
    {"the run script installs nothing for --help", false,
     [](QuennicChild& child) { return runScript(child, {"--help"}, ""); }, 1, expectNothingInstalled},
    {"the run script installs nothing for --version", false,
     [](QuennicChild& child) { return runScript(child, {"--version"}, ""); }, 1, expectNothingInstalled},
    {"the run script installs nothing for arguments the client refuses", false,
     [](QuennicChild& child) { return runScript(child, {"-W", "70000", "--prefixes"}, kBadWebPort + "70000"); }, 1,
     expectNothingInstalled},
    {"--stream without -q says what is missing", false,
     [](QuennicChild& child) {
         return Invocation{{"--homedir", child.dataDir(), "--stream"},
                    "quennic_app: --stream needs the device host: add -q HOST"};
     },
     1},
    {"two modes: which runs and which is ignored", false,
     [](QuennicChild& child) {
         // With -t 0 no pass is made, so the run needs no STUN server and exits 0; what is left to
         // check is the report on the second mode.
         return Invocation{{"--homedir", child.dataDir(), "--stun", "--devices", "-t", "0"},
                    "quennic_app: --devices is ignored: --stun runs (one mode per run)"};
     },
     0},
    {"an HTTP GET to a refused port", false,
     [](QuennicChild& child) {
         const std::string url = refusedLoopbackUrl();
         return Invocation{{"--homedir", child.dataDir(), "--http", url},
                    "quennic_app: HTTP GET " + url +
                        " got no response (refused, unreachable or not a URL; the log file has the reason)"};
     },
     1},
    {"an HTTP GET of a bad URL", false,
     [](QuennicChild& child) {
         // 99999 is above 65535, so no connection can be tried; the message is the same as for a
         // refused port because it covers both causes.
         const std::string url = "http://127.0.0.1:99999/";
         return Invocation{{"--homedir", child.dataDir(), "--http", url},
                    "quennic_app: HTTP GET " + url +
                        " got no response (refused, unreachable or not a URL; the log file has the reason)"};
     },
     1},
    {"a read-only data directory: the store cannot be made there, and the system says why", false,
     [](QuennicChild& child) {
         // Mode 0500 lets the owner list and enter the directory but not create logs in it. Root
         // would pass over the mode, hence the run as nobody.
         const std::string dataDir = dataDirOfNobody(child);
         ::chmod(dataDir.c_str(), 0500);
         return Invocation{{"--homedir", dataDir, "--certificates"},
                           "Could not create Zarvo directory " + dataDir + "/logs: Permission denied", asNobody()};
     },
     1, nullptr, true},
    {"a store directory the user made read-only stays so", false,
     [](QuennicChild& child) {
         // The guest profile is installed first, while the directory can still be written. The
         // mode then goes from 0550 to 0500: the start-up takes the group's bits away and does not
         // give the owner's write bit back.
         const std::string dataDir = dataDirWithGuest(child);
         ::chmod((dataDir + "/users").c_str(), 0550);
         return Invocation{{"--homedir", dataDir, "--certificates"}, ""};
     },
     0,
     [](QuennicChild& child) { EXPECT_EQ(0500, modeOf(child.home().file("data/users"))) << "only group and others lose theirs"; }},
    {"a full disk: the installation says how much room it needs and leaves no part of the store", false,
     [](QuennicChild& child) {
         // The file system mounted on the second directory hides what that directory held, so the
         // configuration is made elsewhere and copied in after the mount.
         const std::string config = child.dataDir() + "/zarvo_config.ini";
         const std::string full = child.home().file("full");
         boost::filesystem::create_directories(full);
         // Room for the configuration and the log, not for the CA bundle.
         const std::string script = "d=$0; c=$1; shift; mount -t tmpfs -o size=160k quennic-full \"$d\" && "
                                    "cp \"$c\" \"$d\"/ && { \"$@\"; status=$?; "
                                    "find \"$d\" -name '*.crt' -o -name '*.key' | sed 's/^/left behind: /' >&2; exit $status; }";
         // In the script $0 is the mount point and $1 the configuration; after the shift, $@ is
         // quennic_app with the row's arguments. Its status is saved before find runs, because
         // find and sed would replace it. The private mount namespace keeps the mount out of the
         // machine's view and ends with the process. The expected line stops at "has " since the
         // amount of free room varies.
         return Invocation{{"--homedir", full, "--install-static-resources", full},
                           "quennic_app: " + full + " has ",
                           {ExternalPeer::findProgram("unshare"), "--mount", "--propagation", "private", "/bin/sh", "-c", script, full, config,
                            QuennicChild::appPath()}};
     },
     1, [](QuennicChild& child) { EXPECT_THAT(child.err(), Not(HasSubstr("left behind"))); }, true},
    {"--homedir naming a file is refused before start-up", false,
     [](QuennicChild& child) {
         const std::string file = child.home().file("a-file");
         writeFile(file, "x");
         return Invocation{{"--homedir", file, "--prefixes"}, "quennic_app: --homedir " + file + ": " + file + " is not a directory"};
     },
     1,
     [](QuennicChild& child) {
         // These would come from the library's own start-up, so their absence shows that the
         // refusal came earlier.
         EXPECT_THAT(child.err(), Not(HasSubstr("Please remove file")));
         EXPECT_THAT(child.err(), Not(HasSubstr("not valid")));
     }},
    {"without HOME and --homedir nothing starts", false,
     [](QuennicChild& child) {
         // The value nullopt takes HOME out of the environment. The working directory is the
         // child's home because a ~ taken literally would become a directory relative to it, which
         // is where the further check looks.
         child.setEnvironment("HOME", std::nullopt);
         child.setWorkingDirectory(child.home().path());
         return Invocation{{"--prefixes"},
                    "quennic_app: HOME is not set, so there is no default data directory; name one with --homedir"};
     },
     1,
     [](QuennicChild& child) {
         EXPECT_FALSE(boost::filesystem::exists(child.home().file("~"))) << "a data directory named ~ was made";
     }},
    {"a self-signed certificate over an existing profile names the old fingerprint", false,
     [](QuennicChild& child) {
         const std::string dataDir = child.dataDir();
         const std::vector<std::string> args{"--homedir", dataDir, "--create-self-signed-certificate", "-e", "a@b.invalid",
                                             "-A", "pw"};
         // This first run makes the profile that the row's own run replaces. Its fingerprint is
         // taken from the output here, before the child is started again.
         EXPECT_EQ(0, child.run(args, quennicFirstUsePatience)) << child.err();
         return Invocation{args, "quennic_app: replacing the profile a@b.invalid and its key; its old fingerprint was [" +
                              fingerprintOf(child.out()) + "]"};
     },
     0,
     [](QuennicChild& child) { EXPECT_THAT(child.out(), HasSubstr("Created self signed cert with fingerprint [")); }},
    {"a configuration line the rewrite drops is named, and kept in .prev", false,
     [](QuennicChild& child) {
         // Lines 1 to 5 are the child's own configuration.
         const std::string dataDir = child.dataDir("# my note\nnoSuchKey=1\nclientPeerWorkers=4\n");
         const std::string file = dataDir + "/zarvo_config.ini";
         return Invocation{{"--homedir", dataDir, "--prefixes"},
                    "quennic_app: " + file + " line 7 was dropped by the rewrite: \"noSuchKey=1\" (the previous file is " +
                        file + ".prev)"};
     },
     0,
     [](QuennicChild& child) {
         const std::string err = child.err();
         EXPECT_THAT(err, HasSubstr(" line 6 was dropped by the rewrite: \"# my note\""));
         EXPECT_EQ(2u, occurrences(err, "was dropped by the rewrite")) << "the kept setting is not named";
         const std::string dataDir = child.home().file("data");
         // The copy holds the text from before the rewrite, so a dropped line can be recovered
         // from it.
         EXPECT_THAT(readFile(dataDir + "/zarvo_config.ini.prev"), HasSubstr("noSuchKey=1\n"));
         // The next start-up rewrites nothing and names nothing again.
         EXPECT_EQ(0, child.run({"--homedir", dataDir, "--prefixes"}, quennicFirstUsePatience));
         EXPECT_THAT(child.err(), Not(HasSubstr("was dropped")));
     }},
    {"a file with CR LF line ends applies its values, is written with LF, and only the comment is named", false,
     [](QuennicChild& child) {
         const std::string dataDir = child.dataDir("clientPeerWorkers=4\n# my note\n");
         const std::string file = dataDir + "/zarvo_config.ini";
         writeFile(file, std::regex_replace(readFile(file), std::regex("\n"), "\r\n"));
         return Invocation{{"--homedir", dataDir, "--prefixes"}, droppedLineReport(file, 7, "# my note")};
     },
     0,
     [](QuennicChild& child) {
         EXPECT_EQ(1u, occurrences(child.err(), "was dropped by the rewrite")) << child.err();
         const std::string written = readFile(child.home().file("data/zarvo_config.ini"));
         EXPECT_EQ(std::string::npos, written.find('\r'));
         // The leading newline ties the match to the start of a line, and the blank after the 4
         // shows that the value ends there, with no carriage return taken into it.
         EXPECT_THAT(written, HasSubstr("\nclientPeerWorkers=4 "));
         EXPECT_THAT(written, HasSubstr("\nstunServerDNS=127.0.0.1 "));
     }},
    {"a setting the rewrite spells otherwise is not named as dropped", false,
     [](QuennicChild& child) {
         const std::string dataDir = child.dataDir("disableUDPHandshake=true\n# my note\n");
         return Invocation{{"--homedir", dataDir, "--prefixes"},
                           droppedLineReport(dataDir + "/zarvo_config.ini", 7, "# my note")};
     },
     0,
     [](QuennicChild& child) {
         EXPECT_EQ(1u, occurrences(child.err(), "was dropped by the rewrite")) << child.err();
         EXPECT_THAT(readFile(child.home().file("data/zarvo_config.ini")), HasSubstr("\ndisableUDPHandshake=1 "));
     }},
    {"a start while another holds the data directory reads the file and leaves it as it is", false,
     [](QuennicChild& child) {
         const std::string dataDir = child.dataDir("# my note\n");
         // flock takes the lock on the data directory and holds it while it runs the command after
         // it, so quennic_app finds the directory locked for its whole life.
         return Invocation{{"--homedir", dataDir, "--prefixes"},
                           "quennic_app: another start-up kept " + dataDir + " locked; " + dataDir +
                               "/zarvo_config.ini was read but not rewritten",
                           {ExternalPeer::findProgram("flock"), dataDir, quennicAppPath()}};
     },
     0,
     [](QuennicChild& child) {
         const std::string file = child.home().file("data/zarvo_config.ini");
         // The note would be dropped by a rewrite. That it still ends the file, with no .prev
         // beside it, shows that the file was not touched.
         EXPECT_THAT(readFile(file), testing::EndsWith("disableLocalDiscovery=1\n# my note\n"));
         EXPECT_FALSE(boost::filesystem::exists(file + ".prev"));
     }},

    // Rows that look up names or reach for a device.
    {"an echo test to a missing device names the stream's status", true,
     [](QuennicChild& child) {
         // The guest profile lets the session open, so the failure is that of the stream. The line
         // ends in a blank because the status number and its text follow.
         return Invocation{{"--homedir", dataDirWithGuest(child), "--echotest", "10", "-q", "missing.zarvo.invalid"},
                    "zarvoStreamOpen(missing.zarvo.invalid) failed: "};
     },
     1,
     // -q names the echo test's device here, not a query of its own.
     [](QuennicChild& child) { EXPECT_THAT(child.err(), Not(HasSubstr("is ignored"))); }},
    {"a tunnel whose local port is in use names it; its last error is explained", true,
     [](QuennicChild& child) {
         // The test process itself listens on this port on all addresses, so quennic_app's bind
         // fails with EADDRINUSE whichever local address it chooses.
         const std::string port = std::to_string(heldTcpPort());
         return Invocation{{"--homedir", dataDirWithGuest(child), "-q", "x", "--tunnel", port + ":localhost:80"},
                           "quennic_app: tunnel " + port + ":localhost:80: cannot listen on local port " + port +
                               ": Address already in use"};
     },
     1,
     [](QuennicChild& child) {
         // No device answers in the namespace: the tunnel closes with the library's reason.
         EXPECT_THAT(child.err(), HasSubstr(":localhost:80: No Internet Access (2000049): Our servers could not be reached"));
     }},
    {"a password reset that fails names its status", true,
     [](QuennicChild& child) {
         return Invocation{{"--homedir", child.dataDir(), "--reset", "-e", "a@b.invalid"},
                    "zarvoResetAccountPassword(a@b.invalid) failed: "};
     },
     1},
    {"a name that does not resolve names the resolver's error", true,
     [](QuennicChild& child) {
         // A failed lookup is reported but does not fail the run: the exit code is 0.
         return Invocation{{"--homedir", child.dataDir(), "--dns-resolve", "no.such.host.invalid"},
                    "quennic_app: could not resolve no.such.host.invalid: "};
     },
     0},
    {"a configuration file that cannot be read is named with the reason, and left as it is", true,
     [](QuennicChild& child) {
         const std::string dataDir = dataDirWithUnreadableConfiguration(child);
         return Invocation{{"--homedir", dataDir, "--prefixes"}, unreadableLine(dataDir)};
     },
     0,
     [](QuennicChild& child) {
         // Still being a directory shows that the start-up neither removed it nor wrote a file in
         // its place.
         EXPECT_TRUE(boost::filesystem::is_directory(child.home().file("data/zarvo_config.ini")));
     }},
    {"a placeholder is not blamed on a file that was not read", true,
     [](QuennicChild& child) {
         const std::string dataDir = dataDirWithUnreadableConfiguration(child);
         // The same line as in the row before is expected here, and no advice to set a key in a
         // file whose settings were not applied.
         return Invocation{{"--homedir", dataDir, "--stun"}, unreadableLine(dataDir)};
     },
     0,
     [](QuennicChild& child) { EXPECT_THAT(child.err(), Not(HasSubstr("is still the placeholder"))); }},
    {"STUN with the placeholder server names the key to set", true,
     [](QuennicChild& child) {
         const std::string dataDir = child.dataDir("stunServerDNS=stun.zarvo.invalid\n");
         return Invocation{{"--homedir", dataDir, "--stun"},
                    "quennic_app: stunServerDNS is still the placeholder stun.zarvo.invalid; set "
                    "stunServerDNS=<your STUN server's host name> in " +
                        dataDir + "/zarvo_config.ini"};
     },
     0},
    {"a failed query names the controller's placeholder", true,
     [](QuennicChild& child) {
         // The guest profile is needed for the query to get past the session; the placeholder is
         // then named in addition to the failure, and the exit code is 1.
         const std::string dataDir = dataDirWithGuest(child);
         return Invocation{{"--homedir", dataDir, "-q", "zarvo://device.zarvo.invalid/status.json"},
                    "quennic_app: controllerHostName is still the placeholder controller.zarvo.invalid; set "
                    "controllerHostName=<your controller's host name> in " +
                        dataDir + "/zarvo_config.ini"};
     },
     1},
    {"quennic_app itself on a fresh HOME says how to install the guest profile", true,
     [](QuennicChild& child) {
         // The default data directory gets its configuration but no store, so creating the guest
         // profile is the step that fails.
         child.configureDefaultDataDir();
         const std::string dataDir = child.home().file(".zarvo");
         return Invocation{{"-q", "x", "--stream"},
                           "quennic_app: " + dataDir + " holds no guest profile; install the built-in one with --homedir " +
                               dataDir + " --install-static-resources " + dataDir + " (scripts/run.sh does so itself)"};
     },
     1,
     [](QuennicChild& child) { EXPECT_THAT(child.err(), HasSubstr("zarvoCreateProfile(guest) failed: 5 (")); }},
    {"the run script's first run on a fresh HOME opens the guest session", true,
     [](QuennicChild& child) {
         child.configureDefaultDataDir();
         child.setEnvironment("ZARVO_BUILD_DIR", std::string(ZARVO_BUILD_DIR));
         // The arguments are those of the row before, now through the run script. The failure
         // moves from zarvoCreateProfile to zarvoStreamOpen, which shows that the script installed
         // the profile and that the session opened.
         return Invocation{{"-q", "x", "--stream"}, "zarvoStreamOpen(x) failed: ",
                    {"/bin/bash", std::string(ZARVO_SOURCE_DIR) + "/scripts/run.sh"}};
     },
     1,
     [](QuennicChild& child) {
         EXPECT_THAT(child.err(), Not(HasSubstr("zarvoCreateProfile(guest) failed")));
         EXPECT_THAT(child.out(), HasSubstr("No username specified, defaulting to guest."));
         const std::string dataDir = child.home().file(".zarvo");
         EXPECT_EQ(0600, modeOf(dataDir + "/users/guest.key"));
         EXPECT_EQ(0700, modeOf(dataDir + "/users"));
     }},
};

// The rows run at once: most of their time is the library's start-up under
// the sanitizers and the time-outs of connections that cannot succeed.
TEST(QuennicFirstUse, EveryFailureSaysWhatWentWrong)
{
    // What the second loop needs from the first. The child is held by pointer, so it keeps its
    // address while the vector grows.
    struct Started
    {
        const Row* row;
        std::unique_ptr<QuennicChild> child;
        Invocation run;
    };
    // The helper returns an empty string inside the namespace and otherwise the reason it is
    // missing, which is printed at the end.
    const bool inNamespace = zarvo_test::loopbackOnlyNamespaceMissing().empty();
    const bool root = ::geteuid() == 0;
    std::vector<Started> started;
    for (const Row& row : kRows) {
        if ((row.needsNamespace && !inNamespace) || (row.needsRoot && !root))
            continue;
        SCOPED_TRACE(row.what);
        auto child = std::make_unique<QuennicChild>();
        // Comes before prepare, so that a row can still change the set-up, as the one that removes
        // HOME does.
        child->configureDefaultDataDir();
        // Some rows run quennic_app to its end in here, one after the other; what overlaps is the
        // start below.
        Invocation run = row.prepare(*child);
        std::vector<std::string> argv = run.program;
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        // start supplies quennic_app itself, while startProgram takes the complete command with
        // the program first. A failed start leaves the test at once, because the second loop could
        // not wait for such a child.
        ASSERT_TRUE(run.program.empty() ? child->start(run.args) : child->startProgram(argv));
        // The row pointer stays valid because kRows is static. The invocation is moved last, after
        // the command has been built from it.
        started.push_back({&row, std::move(child), std::move(run)});
    }
    for (Started& each : started) {
        SCOPED_TRACE(each.row->what);
        QuennicChild& child = *each.child;
        // Waits in the order of the table while the later children go on running, so a slow row
        // delays the others little. An empty result is unequal to any exit code and fails here
        // with the child's standard error.
        EXPECT_EQ(std::optional<int>(each.row->exitCode), child.waitExit(quennicFirstUsePatience)) << child.err();
        // An empty line means that none is expected, and hasLine must not be given one.
        if (!each.run.line.empty()) {
            EXPECT_TRUE(hasLine(child.err(), each.run.line)) << "stderr:\n" << child.err();
            EXPECT_THAT(child.out(), Not(HasSubstr(each.run.line)));
        }
        expectNoSanitizerReport(child);
        // Comes last, since a check may run the child again and so must not precede the checks on
        // the first run's output.
        if (each.row->alsoCheck)
            each.row->alsoCheck(child);
    }
    if (!inNamespace)
        std::cout << "rows that look up names ran only in the loopback namespace: "
                  << zarvo_test::loopbackOnlyNamespaceMissing() << std::endl;
    if (!root)
        std::cout << "rows that mount a file system or act as another user ran only as root" << std::endl;
}

// The user's own store keeps its keys to the user; a shared resource
// directory keeps the modes its files get for everyone.
TEST(QuennicFirstUse, PrivateKeysOnlyInTheUserDataDirectory)
{
    QuennicChild child;
    const std::string dataDir = child.dataDir();
    const std::string shared = child.home().file("shared");
    ASSERT_EQ(0, child.run({"--homedir", dataDir, "--install-static-resources", dataDir}, quennicFirstUsePatience)) << child.err();
    // The data directory stays the same and the target differs, so a difference in modes comes
    // from the target and not from the user who runs it.
    ASSERT_EQ(0, child.run({"--homedir", dataDir, "--install-static-resources", shared}, quennicFirstUsePatience)) << child.err();
    ASSERT_EQ(0, child.run({"--homedir", dataDir, "--create-self-signed-certificate", "-e", "a@b.invalid", "-A", "pw"},
                           quennicFirstUsePatience))
        << child.err();
    for (const char* key : {"users/guest.key", "users/guest-2016.key", "users/a_at_b.invalid.key"})
        EXPECT_EQ(0600, modeOf(dataDir + "/" + key)) << key;
    for (const char* directory : {"users", "devices", "roots"})
        EXPECT_EQ(0700, modeOf(dataDir + "/" + directory)) << directory;
    // umask can be read only by setting it, so it is set to 0 and put back at once. The children
    // inherit the same value.
    const mode_t umask = ::umask(0);
    ::umask(umask);
    // With a umask of 022 the key gets 0666 & ~022 = 0644 and the directory 0777 & ~022 = 0755,
    // against 0600 and 0700 in the user's own directory.
    EXPECT_EQ(0666 & ~umask, modeOf(shared + "/users/guest.key"));
    EXPECT_EQ(0777 & ~umask, modeOf(shared + "/users"));
}

// The rewrite keeps no copy where the configuration says not to use the disc.
TEST(QuennicFirstUse, NoPreviousFileWithoutDiscUsage)
{
    QuennicChild child;
    // noSuchKey is a line that a rewrite drops, names and keeps in .prev; with disableDiscUsage=1
    // neither the copy nor the report may appear.
    const std::string dataDir = child.dataDir("disableDiscUsage=1\nnoSuchKey=1\n");
    EXPECT_EQ(0, child.run({"--homedir", dataDir, "--prefixes"}, quennicFirstUsePatience)) << child.err();
    EXPECT_FALSE(boost::filesystem::exists(dataDir + "/zarvo_config.ini.prev"));
    EXPECT_THAT(child.err(), Not(HasSubstr("was dropped")));
}

} // namespace
} // namespace test
} // namespace zarvo
