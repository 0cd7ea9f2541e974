// The servers that tests start: a test program killed in the middle of a run
// (a time-out, a crash, an interrupt) must not leave them holding their ports
// for the next run.
#include "support/startup_external_peer.h"

#include "app/quennic/quennic_child.h"
#include "support/configuration_test_dir.h"
#include "support/descriptor_fault.h"
#include "support/scripted_tcp_peer.h"
#include "support/test_util.h"
#include "support/threads_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zarvo {
namespace {

// Gone, or a zombie that nobody has reaped yet.
bool processEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const size_t afterName = line.rfind(')');
    return afterName != std::string::npos && line.compare(afterName + 2, 1, "Z") == 0;
}

// Runs in a forked stand-in for a test program: starts the server, tells its
// pid through the pipe, and waits to be killed.
[[noreturn]] void standInTestProgram(const std::string& socat, const std::string& log, int pipe)
{
    ExternalPeer server;
    const uint16_t port = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    const pid_t pid = server.start({socat, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                                    "/dev/null"},
                                   log, ExternalPeer::Protocol::tcp, port)
                          ? server.pid()
                          : -1;
    if (write(pipe, &pid, sizeof pid) != ssize_t(sizeof pid))
        _exit(1);
    sleep(60);
    _exit(0);
}

TEST(TestServersTest, AServerEndsWithTheTestProgramThatStartedIt)
{
    const std::string socat = ExternalPeer::findProgram("socat");
    if (socat.empty())
        GTEST_SKIP() << "socat is needed (scripts/install-deps.sh --with-tests)";
    ConfigurationTestDir dir;
    int pipes[2];
    ASSERT_EQ(0, pipe(pipes));
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0)
        standInTestProgram(socat, dir.file("socat.log"), pipes[1]);
    close(pipes[1]);
    pid_t server = -1;
    pollfd readable{pipes[0], POLLIN, 0};
    if (poll(&readable, 1, 15000) == 1 && read(pipes[0], &server, sizeof server) != ssize_t(sizeof server))
        server = -1;
    close(pipes[0]);
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    ASSERT_GT(server, 0) << "the server did not start: " << readFile(dir.file("socat.log"));

    for (int round = 0; round < 250 && !processEnded(server); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(processEnded(server)) << "the server outlived the killed program";
    if (!processEnded(server))
        kill(server, SIGKILL);
}

// A peer lives as long as its suite: one that kept each connection after its
// script had ended held a descriptor for every connect of the suite, and
// every child process started meanwhile inherited them all.
TEST(TestServersTest, AScriptedTcpPeerClosesEachConnectionWhoseScriptEnded)
{
    struct Row
    {
        const char* name;
        ScriptedTcpPeer::Script script;
    };
    const Row rows[] = {
        {"a script that returns at once", [](ScriptedTcpPeer::Socket&) {}},
        {"a script that reads until the client closes", ScriptedTcpPeer::drainUntilClosed},
    };
    const int connections = 5;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedTcpPeer peer(row.script);
        // The clients' io service opens descriptors of its own at its first socket.
        boost::asio::io_context io;
        ScriptedTcpPeer::Socket(io).open(boost::asio::ip::tcp::v4());
        const size_t before = zarvo_test::openDescriptors();
        for (int i = 0; i < connections; ++i) {
            ScriptedTcpPeer::Socket client(io);
            boost::system::error_code error;
            client.connect(peer.endpoint(), error);
            ASSERT_FALSE(error) << error.message();
        }
        EXPECT_TRUE(test::waitUntil([&] { return zarvo_test::openDescriptors() <= before; }))
            << zarvo_test::openDescriptors() - before << " of " << connections << " connections still open:\n"
            << zarvo_test::describeOpenDescriptors();
    }
}

// The network library opens its sockets without close-on-exec, and a test
// program holds many (its servers' among them): a child started from it got
// them all, held connections open that the test had closed, and started
// with more descriptors each run.
TEST(TestServersTest, AChildStartsWithItsStandardDescriptorsOnly)
{
    int pipeEnds[2];
    ASSERT_EQ(0, ::pipe(pipeEnds));
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ScriptedTcpPeer::Socket connected(io);
    connected.connect(listening.local_endpoint());
    struct Row
    {
        const char* kind;
        int descriptor;
    };
    const Row rows[] = {
        {"a pipe's read end", pipeEnds[0]},
        {"a pipe's write end", pipeEnds[1]},
        {"a listening socket", listening.native_handle()},
        {"a connected socket", connected.native_handle()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        ASSERT_EQ(0, ::fcntl(row.descriptor, F_GETFD) & FD_CLOEXEC) << "inheritable in the first place";
        test::QuennicChild child;
        const std::string held = "/proc/self/fd/" + std::to_string(row.descriptor);
        ASSERT_TRUE(child.startProgram({"/bin/sh", "-c", "test ! -e " + held}));
        EXPECT_EQ(0, child.waitExit(std::chrono::seconds(30)).value_or(-1)) << "the child holds " << held;
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

} // namespace
} // namespace zarvo
