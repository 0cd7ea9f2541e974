#include "support/startup_external_peer.h"

#include "support/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace zarvo {

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(20);
constexpr auto stopLimit = std::chrono::seconds(5);

// In the forked child of a threaded program: async-signal-safe calls only.
// Its own session, so that stopping the group also ends the server's
// children; and killed with the test program (the signal follows the
// starting thread, which gtest's main thread outlives), which a killed run
// would otherwise leave holding its ports.
[[noreturn]] void runChild(char* const* args, const char* logPath, pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    const int log = open(logPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || log < 0 || dup2(in, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0)
        _exit(127);
    // Its standard descriptors only: the network library opens its sockets
    // inheritable, and the test's other servers are none of this one's.
    close_range(STDERR_FILENO + 1, ~0U, 0);
    execve(args[0], args, environ);
    _exit(127);
}

} // namespace

std::string ExternalPeer::findProgram(const std::string& name)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find(':', begin);
        if (end == std::string::npos)
            end = path.size();
        const std::string candidate = path.substr(begin, end - begin) + "/" + name;
        if (end > begin && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return "";
}

uint16_t ExternalPeer::freeLoopbackPort(Protocol protocol)
{
    const int fd = socket(AF_INET, protocol == Protocol::udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool ExternalPeer::start(const std::vector<std::string>& argv, const std::string& logPath,
                         Protocol protocol, uint16_t port, std::chrono::milliseconds limit)
{
    stop();
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0)
        runChild(args.data(), logPath.c_str(), parent);
    if (pid_ < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!alive())
            return false;
        if (listening(protocol, port))
            return true;
        std::this_thread::sleep_for(pollInterval);
    }
    stop();
    return false;
}

bool ExternalPeer::listening(Protocol protocol, uint16_t port) const
{
    // Owned by the process we started: an older server on the port must not count.
    const std::string command = std::string("ss -Hlnp") + (protocol == Protocol::udp ? "u" : "t") +
                                " 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    std::string output;
    runCommand(command, &output);
    return output.find("pid=" + std::to_string(pid_) + ",") != std::string::npos;
}

bool ExternalPeer::alive()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0)
        return true;
    pid_ = -1;
    return false;
}

void ExternalPeer::stop()
{
    if (!alive())
        return;
    kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stopLimit;
    while (alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(pollInterval);
    if (!alive())
        return;
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

} // namespace zarvo
