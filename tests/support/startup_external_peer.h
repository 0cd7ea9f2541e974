// A real third-party server run by a test: started in its own session on a
// loopback port, awaited until the process we started owns its socket, and
// stopped (with its children) when the peer goes away. A killed test
// program takes the server with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zarvo {

class ExternalPeer
{
public:
    enum class Protocol { udp, tcp };

    ExternalPeer() = default;
    ~ExternalPeer() { stop(); }
    ExternalPeer(const ExternalPeer&) = delete;
    ExternalPeer& operator=(const ExternalPeer&) = delete;

    // The program's path in PATH or the sbin directories; empty when it is
    // not installed.
    static std::string findProgram(const std::string& name);
    // A loopback port that was free a moment ago.
    static uint16_t freeLoopbackPort(Protocol protocol);

    // Runs argv with standard output and error in `logPath`; then waits up to
    // `limit` until the started process listens on 127.0.0.1:port.
    bool start(const std::vector<std::string>& argv, const std::string& logPath,
               Protocol protocol, uint16_t port,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
    // SIGTERM to the process group, then SIGKILL after 5 s; reaps the process.
    void stop();

    pid_t pid() const { return pid_; }

private:
    bool listening(Protocol protocol, uint16_t port) const;
    bool alive();

    pid_t pid_ = -1;
};

} // namespace zarvo
