// The client end of an encrypted LAN tunnel, for scripts/bench.sh --peers:
// through the C API alone it starts the library on a data directory of its
// own, logs in as the built-in guest (a session opened bare has no client
// peer, so it takes no key and opens no tunnel), gives the device's
// pre-shared key and opens a TCP tunnel to a port of the device's loopback.
// The device (the test device started with --psk and the same key) then
// connects under the pre-shared-key exchange, and the data phase runs
// AES-128-CBC with HMAC-SHA256 tags cut to 16 bytes at both ends.
//
//   tunnel_psk_client --device-id ID --discovery-port PORT --psk HEX
//                     --remote-port PORT
//       prints "tunnel PORT" once the tunnel listens on PORT of 127.0.0.1
//       over a LAN connection, and runs until SIGINT or SIGTERM, which close
//       the tunnel and the session, shut the library down and remove the
//       data directory. A tunnel that does not come up ends the program with
//       status 1 and a line on standard error.
#include "app/client/api/zarvo_client_api.h"
#include "stop_signals.h"

#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

struct ClientSettings
{
    std::string deviceId;
    int discoveryPort = 0;
    std::array<uint8_t, 16> key{};
    int remotePort = 0;
};

// The test device takes any key id; the key alone decides the exchange.
const std::array<uint8_t, 16> benchKeyId = {'t', 'u', 'n', 'n', 'e', 'l', '-', 'p', 's', 'k', '-', 'b', 'e', 'n', 'c', 'h'};
// The profile that every data directory gets with the built-in resources.
const char* const guestProfile = "guest";
// Discovery, the two-step exchange and the listener's start take well under a
// second on loopback; the exchange alone may retry for 3 s per step.
const std::chrono::seconds tunnelUpLimit(30);
const std::chrono::milliseconds tunnelPollInterval(10);

std::optional<std::array<uint8_t, 16>> keyFromHex(const std::string& text)
{
    std::array<uint8_t, 16> key{};
    if (text.size() != 2 * key.size() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    for (size_t k = 0; k < key.size(); ++k)
        key[k] = static_cast<uint8_t>(std::stoi(text.substr(2 * k, 2), nullptr, 16));
    return key;
}

std::optional<int> portFrom(const char* text)
{
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || port <= 0 || port > 65535)
        return std::nullopt;
    return static_cast<int>(port);
}

// Every flag is required; a bad or missing one gives a line on standard error.
std::optional<ClientSettings> parseSettings(int argc, char** argv)
{
    ClientSettings settings;
    bool keyGiven = false;
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string flag = argv[k];
        const char* value = argv[k + 1];
        std::optional<int> port;
        if (flag == "--device-id") {
            settings.deviceId = value;
        } else if (flag == "--psk") {
            const std::optional<std::array<uint8_t, 16>> key = keyFromHex(value);
            if (!key) {
                std::cerr << "tunnel_psk_client: --psk takes 32 hexadecimal digits\n";
                return std::nullopt;
            }
            settings.key = *key;
            keyGiven = true;
        } else if ((flag == "--discovery-port" || flag == "--remote-port") && (port = portFrom(value))) {
            (flag == "--discovery-port" ? settings.discoveryPort : settings.remotePort) = *port;
        } else {
            std::cerr << "tunnel_psk_client: unknown flag or bad value: " << flag << " " << value << "\n";
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || settings.deviceId.empty() || !keyGiven || settings.discoveryPort == 0 ||
        settings.remotePort == 0) {
        std::cerr << "tunnel_psk_client: give --device-id ID --discovery-port PORT --psk HEX --remote-port PORT\n";
        return std::nullopt;
    }
    return settings;
}

// The device is found by LAN discovery on its port only: no controller, no
// STUN, no web UI.
bool writeConfiguration(const std::filesystem::path& dataDirectory, int discoveryPort)
{
    std::ofstream file(dataDirectory / "zarvo_config.ini");
    file << "uDevicePort=" << discoveryPort << "\nclientWebServicePort=0\ndisableUDPHandshake=true\n"
         << "disableWebsocketHandshake=true\n";
    return static_cast<bool>(file.flush());
}

bool succeeded(zarvo_status status, const char* call)
{
    if (status == ZARVO_OK)
        return true;
    std::cerr << "tunnel_psk_client: " << call << ": " << status << " (" << zarvoStatusStr(status) << ")\n";
    return false;
}

// The tunnel's local port once it carries connections over the LAN; nothing
// when it closed, went another way or took too long.
std::optional<uint16_t> waitForLocalTunnel(zarvo_opaque_tunnel tunnel)
{
    const auto deadline = std::chrono::steady_clock::now() + tunnelUpLimit;
    int32_t state = ZARVO_TUNNEL_CONNECTING;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!succeeded(zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_STATE, sizeof state, &state), "zarvoTunnelInfo"))
            return std::nullopt;
        if (state != ZARVO_TUNNEL_CONNECTING)
            break;
        std::this_thread::sleep_for(tunnelPollInterval);
    }
    uint16_t port = 0;
    if (state != ZARVO_TUNNEL_LOCAL ||
        !succeeded(zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_PORT, sizeof port, &port), "zarvoTunnelInfo")) {
        int32_t error = 0;
        zarvoTunnelInfo(tunnel, ZARVO_TUNNEL_INFO_LAST_ERROR, sizeof error, &error);
        std::cerr << "tunnel_psk_client: the tunnel is in state " << state << ", not LAN (" << ZARVO_TUNNEL_LOCAL
                  << "), last error " << error << "\n";
        return std::nullopt;
    }
    return port;
}

// Opens the tunnel on a started library and serves it until a stop signal.
bool serveTunnel(const ClientSettings& settings, const sigset_t& stopSignals)
{
    zarvo_opaque_handle session = nullptr;
    if (!succeeded(zarvoOpenSession(&session, guestProfile, ""), "zarvoOpenSession"))
        return false;
    zarvo_opaque_tunnel tunnel = nullptr;
    bool served = succeeded(zarvoSetLocalConnectionPsk(session, settings.deviceId.c_str(), benchKeyId.data(),
                                                       settings.key.data()),
                            "zarvoSetLocalConnectionPsk") &&
                  succeeded(zarvoTunnelOpenTcp(&tunnel, session, 0, settings.deviceId.c_str(), "127.0.0.1",
                                               settings.remotePort),
                            "zarvoTunnelOpenTcp");
    if (served) {
        const std::optional<uint16_t> port = waitForLocalTunnel(tunnel);
        served = port.has_value();
        if (served) {
            std::cout << "tunnel " << *port << std::endl;
            zarvo_tools::waitForStopSignal(stopSignals);
        }
        served = succeeded(zarvoTunnelClose(tunnel), "zarvoTunnelClose") && served;
    }
    return succeeded(zarvoCloseSession(session), "zarvoCloseSession") && served;
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<ClientSettings> settings = parseSettings(argc, argv);
    if (!settings)
        return 2;
    // Before the library starts a thread.
    const sigset_t stopSignals = zarvo_tools::blockStopSignals();

    std::string pattern = (std::filesystem::temp_directory_path() / "tunnel_psk_client.XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::cerr << "tunnel_psk_client: cannot make a data directory in " << std::filesystem::temp_directory_path()
                  << "\n";
        return 1;
    }
    const std::filesystem::path dataDirectory = pattern;
    bool served = false;
    if (writeConfiguration(dataDirectory, settings->discoveryPort) &&
        succeeded(zarvoStartup(dataDirectory.c_str()), "zarvoStartup")) {
        served = succeeded(zarvoInstallDefaultStaticResources(dataDirectory.c_str()),
                           "zarvoInstallDefaultStaticResources") &&
                 serveTunnel(*settings, stopSignals);
        served = succeeded(zarvoShutdown(), "zarvoShutdown") && served;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dataDirectory, ignored);
    return served ? 0 : 1;
}
