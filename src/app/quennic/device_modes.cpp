/*
 * Runs the three device modes on a logged-in session: timed greetings over one stream, the echo
 * test, and a polling watch over opened tunnels. A mode gets its session from demoOpenSession and
 * returns false when that fails. The tunnel mode keeps a list of opened handles and a map of the
 * last state shown per handle; watchTunnel updates the map on each pass and allClosed reads it to
 * end the loop. A caught signal ends the loop too. In the stream and echo modes waitForEver leaves
 * the session open for the idle loop that follows in the main program.
 */
#include "app/quennic/device_modes.h"

#include "app/client/api/zarvo_client_api.h"
#include "app/quennic/demo_session.h"
#include "app/quennic/echo_test.h"
#include "app/quennic/quennic_output.h"
#include "app/quennic/signal_watcher.h"
#include "app/quennic/tunnel_string.h"
#include "base/configuration.h"
#include "util/detailed_message.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

namespace zarvo {
namespace quennic {

namespace {

// Round trips of one stream run, numbered 0 to 49 in the text sent.
constexpr int greetings = 50;

// A tunnel of the watch: its handle and the string that described it, which
// names its ports to the user.
struct WatchedTunnel
{
    zarvo_opaque_tunnel handle;
    std::string text;
};

// The user's explanation of an event code as one line of plain text: the
// web UI's title and message without their markup.
std::string explanationOf(int32_t code)
{
    std::string title;
    std::string body;
    detailedMessage(code, title, body, "", Configuration::instance->urlSupport(false), "");
    std::string plain;
    bool inTag = false;
    for (const char c : body)
    {
        // Both brackets are dropped along with what stands between them, and nothing is put in
        // their place: "a<br/>b" becomes "ab".
        if (c == '<' || c == '>')
            inTag = c == '<';
        else if (!inTag)
            plain += c;
    }
    return title + ": " + plain;
}

// The format must take an int and then a string, as the status and its text are passed in that
// order. The stream is closed before the session it was opened on. The constant false lets a
// caller return this call directly.
bool failStream(const char* format, zarvo_status status, zarvo_opaque_stream stream, zarvo_opaque_handle session)
{
    std::fprintf(stderr, format, status, zarvoStatusStr(status));
    zarvoStreamClose(stream);
    zarvoCloseSession(session);
    return false;
}

// Reads one 32-bit tunnel property. The value starts as preset, so that is what comes back when
// the call leaves it untouched; a caller that must tell the two apart passes status.
int32_t tunnelInt(zarvo_opaque_tunnel tunnel, zarvo_tunnel_info_selector selector, int32_t preset,
                  zarvo_status* status = nullptr)
{
    int32_t value = preset;
    const zarvo_status result = zarvoTunnelInfo(tunnel, selector, sizeof(value), &value);
    if (status)
        *status = result;
    return value;
}

// One watch pass over one tunnel: dots while connecting, a report per change.
void watchTunnel(const WatchedTunnel& watched, std::map<zarvo_opaque_tunnel, int>& shown)
{
    zarvo_opaque_tunnel tunnel = watched.handle;
    zarvo_status status = ZARVO_OK;
    int32_t state = tunnelInt(tunnel, ZARVO_TUNNEL_INFO_STATE, -1, &status);
    if (status != ZARVO_OK)
    {
        // A failed query is stored as -1, so allClosed counts this tunnel as closed. The status
        // checks below keep it from being reported as a closed connection.
        state = -1;
        std::cout << "?" << std::flush;
    }
    // A reference into the map, so the assignment further down is what the next pass sees. A
    // handle not seen before starts at 0, the connecting state: a tunnel still connecting on its
    // first pass prints a dot but no state change.
    int& last = shown[tunnel];
    // Requiring the last state to differ from -1 makes the closing appear once and not on every
    // pass.
    if (status == ZARVO_OK && state == -1 && last != -1)
    {
        std::cout << " connection closed." << std::endl;
        int32_t error = tunnelInt(tunnel, ZARVO_TUNNEL_INFO_LAST_ERROR, 0, &status);
        if (status == ZARVO_OK)
        {
            std::cout << "   last error = " << error << std::endl;
            std::cerr << "quennic_app: tunnel " << watched.text << ": " << explanationOf(error) << std::endl;
        }
    }
    if (status == ZARVO_OK && state == 0)
        std::cout << "." << std::flush;
    if (state == last)
        return;
    // State 0 prints dots without a line end, so the line is finished before the report starts.
    if (last == 0)
        std::cout << std::endl;
    std::cout << "state has changed for tunnel " << static_cast<void*>(tunnel) << " status " << tunnelStateName(state)
              << " (" << state << ")" << std::endl;
    // Must follow the tests above, which need the state of the previous pass.
    last = state;
    const int32_t version = tunnelInt(tunnel, ZARVO_TUNNEL_INFO_VERSION, -1);
    uint16_t port = 65535;
    zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_PORT, sizeof(port), &port);
    std::cout << "connected tunnelVer: " << version << ", tunnelStatus: " << tunnelStateName(state) << " (" << state
              << ")" << ", tunnelPort: " << port << std::endl;
}

// The C API gives no cause when a tunnel cannot listen on its local port;
// the bind its listener makes (every address, with address reuse), tried
// here first, names the port and the system's reason.
void reportUnusableLocalPort(const std::string& text, int localPort)
{
    // With port 0 the system picks a free port, so there is nothing to probe.
    if (localPort == 0)
        return;
    // The probe only informs: tunnelMode opens the tunnel whatever the result. It is closed again
    // before the return, or it would itself occupy the port the tunnel is about to use.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return;
    // Without address reuse, connections of an earlier run still in TIME_WAIT could make the probe
    // fail on a usable port.
    const int reuse = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The cast does not wrap for ports from the command line: the option checks refuse a local
    // port outside 0 to 65535 before a mode runs.
    address.sin_port = htons(static_cast<uint16_t>(localPort));
    if (::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        std::cerr << "quennic_app: tunnel " << text << ": cannot listen on local port " << localPort << ": "
                  << std::strerror(errno) << std::endl;
    ::close(probe);
}

// Must run after watchTunnel has visited the tunnels, since a handle missing from the map would be
// added here with state 0 and count as open. An empty list counts as closed.
bool allClosed(const std::vector<WatchedTunnel>& tunnels, std::map<zarvo_opaque_tunnel, int>& shown)
{
    for (const auto& tunnel : tunnels)
        if (shown[tunnel.handle] != -1)
            return false;
    return true;
}

} // namespace

// Each greeting is one write followed by one read, and the length printed is what that single read
// returned. The first failing write or read ends the mode through failStream, which closes the
// stream and session.
bool streamMode(const DeviceRun& run)
{
    zarvo_opaque_handle session = nullptr;
    if (!demoOpenSession(&session, run.email, run.password))
        return false;
    zarvo_opaque_stream stream = nullptr;
    zarvo_status status = zarvoStreamOpen(&stream, session, run.deviceHost.c_str());
    if (status != ZARVO_OK)
    {
        reportStatus("zarvoStreamOpen(" + run.deviceHost + ")", status);
        zarvoCloseSession(session);
        return false;
    }
    for (int i = 0; i < greetings; ++i)
    {
        const std::string greeting = "Hello, world! #" + std::to_string(i);
        // Taken before the write, so the time covers the whole round trip.
        const long long start = steadyMilliseconds();
        status = zarvoStreamWrite(stream, greeting.data(), greeting.size());
        if (status != ZARVO_OK)
            return failStream("zarvoStreamWrite failed: %d (%s)\n", status, stream, session);
        char* data = nullptr;
        size_t length = 0;
        status = zarvoStreamRead(stream, &data, &length);
        if (status != ZARVO_OK)
        {
            // The buffer is released on the failure path as well; data was set to null beforehand,
            // so no stray pointer is passed.
            zarvoFree(data);
            return failStream("zarvoStreamRead failed: %d (%s)\n", status, stream, session);
        }
        const double seconds = static_cast<double>(steadyMilliseconds() - start) / 1000;
        // The read bytes carry no terminating zero and may hold zeros: write exactly their length.
        std::printf("Sent and received %lu bytes in %.2lf seconds: ", static_cast<unsigned long>(length), seconds);
        std::fwrite(data, 1, length, stdout);
        std::printf("\n");
        std::fflush(stdout);
        zarvoFree(data);
    }
    if (!run.waitForEver)
    {
        zarvoStreamClose(stream);
        zarvoCloseSession(session);
    }
    return true;
}

bool echoMode(const DeviceRun& run, int testSize, bool echoCommand)
{
    if (testSize < 1)
    {
        std::cerr << "echotest size must be at least 1" << std::endl;
        return false;
    }
    zarvo_opaque_handle session = nullptr;
    if (!demoOpenSession(&session, run.email, run.password))
        return false;
    // EchoTest only borrows the session; it opens and closes its own stream, and the session is
    // closed here afterwards.
    EchoTest test(session, run.deviceHost, testSize, echoCommand);
    const bool result = test.doTest();
    std::cout << "test result: " << (result ? 1 : 0) << std::endl;
    if (!run.waitForEver)
        zarvoCloseSession(session);
    return result;
}

// Opens the tunnels one after the other, then polls them until they are closed or a signal
// arrives, and finally closes them.
bool tunnelMode(const DeviceRun& run, const std::vector<std::string>& tunnelStrings, const std::string& authJson)
{
    zarvo_opaque_handle session = nullptr;
    if (!demoOpenSession(&session, run.email, run.password))
        return false;
    if (!authJson.empty() && zarvoSetBasestationAuthJson(session, authJson.c_str()) != ZARVO_OK)
    {
        std::cout << "could not set basestation auth" << std::endl;
        return false;
    }
    std::vector<WatchedTunnel> tunnels;
    for (const auto& text : tunnelStrings)
    {
        int localPort = 0;
        int remotePort = 0;
        std::string remoteHost;
        std::string deviceHost = run.deviceHost;
        // deviceHost goes in holding the -q host, and whatever the parser leaves in it is the host
        // used for this tunnel.
        if (!parseTunnelString(text, localPort, remoteHost, remotePort, deviceHost))
            die("Could not parse tunnel string, see --help");
        reportUnusableLocalPort(text, localPort);
        zarvo_opaque_tunnel tunnel = nullptr;
        const zarvo_status status =
            zarvoTunnelOpenTcp(&tunnel, session, localPort, deviceHost.c_str(), remoteHost.c_str(), remotePort);
        if (status != ZARVO_OK)
            reportStatus("zarvoTunnelOpenTcp(" + text + ")", status);
        std::cout << "Connecting to " << deviceHost << " " << std::flush;
        tunnels.push_back({tunnel, text});
    }
    std::map<zarvo_opaque_tunnel, int> shown;
    SignalWatcher::beginTunnelWatch();
    while (!SignalWatcher::tunnelSignalCaught())
    {
        // The pause comes before the pass, so states are polled at most about ten times a second,
        // and a signal is noticed after the current pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const auto& tunnel : tunnels)
            watchTunnel(tunnel, shown);
        if (allClosed(tunnels, shown))
            break;
    }
    SignalWatcher::endTunnelWatch();
    std::cout << "closing tunnels" << std::endl;
    // Handles whose connection already closed are closed here too. A failure is reported and the
    // loop goes on, so one bad tunnel does not keep the others open.
    for (const auto& tunnel : tunnels)
    {
        const zarvo_status status = zarvoTunnelClose(tunnel.handle);
        if (status != ZARVO_OK)
        {
            std::cout << "tunnel close failed status " << status << std::endl;
            reportStatus("zarvoTunnelClose(" + tunnel.text + ")", status);
        }
    }
    return false;
}

} // namespace quennic
} // namespace zarvo
