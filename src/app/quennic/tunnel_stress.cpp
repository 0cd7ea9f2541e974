/*
 * Drives the tunnel API in endless loops to load it. The stress modes differ in how much is
 * rebuilt per round: the tunnel alone, its session too, or the whole library, while the timing
 * mode closes a tunnel from a second thread at a growing delay. The series mode opens its tunnels
 * once through one guest session and then keeps polling their states. Failures to open a session,
 * and failures to open a tunnel in the stress modes, end the process, so the loops use their
 * handles unchecked.
 */
#include "app/quennic/tunnel_stress.h"

#include "app/quennic/diagnostic_modes.h"
#include "app/quennic/object_tracker_sa.h"
#include "app/quennic/quennic_output.h"
#include "app/quennic/tunnel_string.h"
#include "util/object_tracker.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

namespace zarvo {
namespace quennic {

namespace {

// Any name that resolves but is no device.
const char* const timingHost = "localhost";
// Serves as both local and remote port in timing mode, which uses neither the ports nor the host
// given by the caller.
constexpr int timingPort = 12345;

zarvo_opaque_handle openGuestSession()
{
    zarvo_opaque_handle session = nullptr;
    if (zarvoOpenSession(&session, "guest", "") != ZARVO_OK)
    {
        std::cout << "Open guest cert failed" << std::endl;
        hardExit(1);
    }
    return session;
}

// A failed read gives -1, the same number as the closed state, so callers need no separate error
// case.
int tunnelState(zarvo_opaque_tunnel tunnel)
{
    int32_t state = -1;
    if (zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_STATE, sizeof(state), &state) != ZARVO_OK)
        return -1;
    return state;
}

zarvo_opaque_tunnel openTunnel(zarvo_opaque_handle session, const std::string& deviceHost, int localPort,
                               int remotePort)
{
    zarvo_opaque_tunnel tunnel = nullptr;
    if (zarvoTunnelOpenTcp(&tunnel, session, localPort, deviceHost.c_str(), "127.0.0.1", remotePort) != ZARVO_OK)
        die("ERROR: Could not open tunnel (see log)");
    return tunnel;
}

// Keeps one library start and one session for all rounds; only the tunnel is new each time.
[[noreturn]] void stressTunnelTunnel(const std::string& host, int localPort, int remotePort)
{
    zarvoStartup(nullptr);
    zarvo_opaque_handle session = openGuestSession();
    for (long long i = 0;; ++i)
        stressOpenAndCloseTunnel(session, host, localPort, remotePort, i);
}

// The tunnel is already closed when stressOpenAndCloseTunnel returns, so the session is closed
// after the tunnel that used it.
[[noreturn]] void stressTunnelSession(const std::string& host, int localPort, int remotePort)
{
    zarvoStartup(nullptr);
    for (long long i = 0;; ++i)
    {
        zarvo_opaque_handle session = openGuestSession();
        stressOpenAndCloseTunnel(session, host, localPort, remotePort, i);
        zarvoCloseSession(session);
    }
}

// Each round takes things down in the reverse order of their making: tunnel, session, then
// library.
[[noreturn]] void stressTunnelClient(const std::string& host, int localPort, int remotePort)
{
    zarvoStartup(nullptr);
    for (long long i = 0;; ++i)
    {
        zarvoStartup(nullptr);
        zarvo_opaque_handle session = openGuestSession();
        stressOpenAndCloseTunnel(session, host, localPort, remotePort, i);
        zarvoCloseSession(session);
        zarvoShutdown();
    }
}

[[noreturn]] void stressTunnelCloseDuringConnect(const std::string& host, int localPort, int remotePort)
{
    // Counted from here only: a counting handler takes a lock for every packet.
    ObjectTrackerSingleton::install(boost::make_shared<ObjectTrackerSA>());
    zarvoStartup(nullptr);
    zarvo_opaque_handle session = openGuestSession();
    for (long long i = 0;; ++i)
    {
        zarvo_opaque_tunnel tunnel = openTunnel(session, host, localPort, remotePort);
        // The handles are captured by value, and the join below comes before session is assigned
        // again.
        std::thread closer = startThreadOrDie([tunnel, session, i] {
            // The delay is the round number in milliseconds, so the close moves through the
            // connect phase: at once in round 0, after 250 ms in round 250.
            sleepMs(i);
            zarvoTunnelClose(tunnel);
            zarvoCloseSession(session);
            zarvoShutdown();
        });
        // Joining first means the shutdown call has returned before objects are counted; those
        // still tracked then are printed.
        closer.join();
        std::cout << "Close from other thread seems to go ok " << i << std::endl;
        auto tracker = boost::dynamic_pointer_cast<ObjectTrackerSA>(ObjectTrackerSingleton::installed());
        if (tracker && tracker->countObjects() != 0)
            tracker->printObjects();
        // The closer shut the library down and closed the session, so both are made anew for the
        // next round.
        zarvoStartup(nullptr);
        session = openGuestSession();
    }
}

// Past int's range the port stays at its largest value, which the C API refuses like any port above 65535.
int localPortOf(int portBase, uint64_t j)
{
    // j is capped before the cast so that a huge value cannot turn negative, and the sum is made
    // in long long so that it cannot overflow int. Base 5000 with j 3 gives 5003; base 60000 with
    // j at INT_MAX is cut back to INT_MAX.
    const long long port = static_cast<long long>(portBase) + static_cast<long long>(std::min<uint64_t>(j, INT_MAX));
    return static_cast<int>(std::min<long long>(port, INT_MAX));
}

} // namespace

void stressOpenAndCloseTunnel(zarvo_opaque_handle session, const std::string& deviceHost, int localPort,
                              int remotePort, long long iteration)
{
    zarvo_opaque_tunnel tunnel = openTunnel(session, deviceHost, localPort, remotePort);
    int32_t state = 0;
    // State 0 is CONNECTING; it is polled about every 30 ms for as long as it lasts.
    while (state == 0)
    {
        zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_STATE, sizeof(state), &state);
        sleepMs(30);
    }
    if (state == -1)
        die("ERROR: Tunnel status is closed (see log)");
    // The state name becomes the request path, so a tunnel in state 4 asks for /REMOTE_P2P and the
    // serving side can see the connection type.
    const std::string url = "http://127.0.0.1:" + std::to_string(localPort) + "/" + tunnelStateName(state);
    // The status is only printed; a failed fetch does not stop the test.
    const int status = executeHttpGet(url, true);
    std::cout << "Test " << iteration << " [" << tunnelStateName(state) << "]: HTTP GET " << url
              << " returns: " << status << std::endl;
    zarvoTunnelClose(tunnel);
}

void stressTunnels(const std::string& deviceHost, const std::string& tunnelString, const std::string& mode)
{
    int localPort = 0;
    int remotePort = 0;
    std::string unusedRemoteHost;
    std::string unusedDeviceHost;
    // Only the two ports are used; the device host comes from its own argument. The string is
    // parsed before the mode is looked at, so timing mode needs a valid one too.
    if (!parseTunnelString(tunnelString, localPort, unusedRemoteHost, remotePort, unusedDeviceHost))
        die("Invalid tunnel args, try --help");
    if (mode == "tunnel")
        stressTunnelTunnel(deviceHost, localPort, remotePort);
    if (mode == "session")
        stressTunnelSession(deviceHost, localPort, remotePort);
    if (mode == "client")
        stressTunnelClient(deviceHost, localPort, remotePort);
    if (mode == "timing")
        stressTunnelCloseDuringConnect(timingHost, timingPort, timingPort);
    // The mode functions do not return, so this is reached only when no name matched.
    die("Invalid tunnel stress mode, try --help");
}

void startTunnels(const std::string& hostBase, int portBase, int targetPort, uint64_t count)
{
    zarvo_opaque_handle session = nullptr;
    if (zarvoStartup(nullptr) != ZARVO_OK || zarvoOpenSession(&session, "guest", "") != ZARVO_OK)
    {
        std::cout << "Open guest cert failed" << std::endl;
        hardExit(1);
    }
    std::vector<zarvo_opaque_tunnel> tunnels;
    try
    {
        // Sized in full before the first open, so a count too large for memory ends the process
        // before a tunnel exists.
        tunnels.resize(count);
    }
    catch (const std::exception& e)
    {
        die("tunnels-count " + std::to_string(count) + " is too large: " + e.what());
    }
    // With base port 7000 and j 2, the host is "2." plus hostBase and the local port 7002.
    for (uint64_t j = 0; j < count; ++j)
    {
        const std::string deviceHost = std::to_string(j) + "." + hostBase;
        zarvoTunnelOpenTcp(&tunnels[j], session, localPortOf(portBase, j), deviceHost.c_str(), "127.0.0.1",
                           targetPort);
    }
    for (long long pass = 0;; ++pass)
    {
        std::cout << std::string(20, ' ') << "\r";
        // A tunnel whose state cannot be read (its open failed) counts as closed.
        std::map<int, int> perState;
        // The map is ordered by state number, so closed tunnels (-1) are printed first and states
        // without a tunnel are left out.
        for (auto tunnel : tunnels)
            ++perState[tunnelState(tunnel)];
        std::cout << "\r";
        for (const auto& entry : perState)
            std::cout << tunnelStateName(entry.first) << ": " << entry.second << "  ";
        std::cout << std::flush;
        // Refreshes every 100 ms for the first 30 passes, about three seconds, while states change
        // quickly, then once a second.
        sleepMs(pass < 30 ? 100 : 1000);
    }
}

} // namespace quennic
} // namespace zarvo
