// SimpleProxy: one TCP tunnel. Local clients of its port are carried over
// streams of their own, through the session's connection to a device, to a
// TCP service that the device reaches. run makes sure a device connection
// exists (connecting on a thread of its own when none is cached) and then
// listens; the getters may be called from any thread.
#pragma once

#include "app/client/api/zarvo_client_api.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zarvo {

class SessionInterface;
class SimpleProxyImpl;

class SimpleProxy
{
public:
    SimpleProxy(const std::shared_ptr<SessionInterface>& session, uint16_t localPort, const std::string& deviceHost,
                const std::string& remoteHost, int32_t remotePort);
    ~SimpleProxy();
    SimpleProxy(const SimpleProxy&) = delete;
    SimpleProxy& operator=(const SimpleProxy&) = delete;

    // False, with the last error set, when the session is not logged in or
    // the remote host cannot be put in a tunnel command.
    bool run();
    // Always true; returns once the listener and its workers have stopped.
    bool stop();
    uint16_t getPort();
    int32_t getLastError();
    zarvo_tunnel_state getProxyState();
    std::string getHost();
    // 1 while starting, 0 listening, 2 failed or stopped before listening.
    int32_t getInitialConnectionStatus();

    // Waits at most timeout until no tunnel's connect thread runs any more;
    // false when one still does. For a shutdown, after the tunnels are
    // stopped and their sessions closed, before the io service goes.
    static bool waitForConnectThreads(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<SimpleProxyImpl> impl_;
};

} // namespace zarvo
