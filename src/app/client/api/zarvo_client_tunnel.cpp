/*
 * Opens TCP tunnels as SimpleProxy objects on an active session and keeps the running ones in
 * tunnels_ under counted handles. Closing and querying go through lookupTunnel, which checks
 * start-up and finds the proxy by its handle. A tunnel enters the table only after its proxy runs
 * and leaves it only after its proxy has stopped, except in clear, which empties the table first
 * and then waits for connect threads.
 */
#include "app/client/api/zarvo_client_tunnel.h"

#include "app/client/api/zarvo_client_api_singleton.h"
#include "app/client/api/zarvo_client_facade.h"
#include "app/client/impl/proxy/simple_proxy.h"
#include "base/log.h"
#include "crypto/random.h"
#include "util/http_utils.h"
#include "util/util.h"

#include <cstring>
#include <string>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// Longer than any connect attempt takes to notice its session's end.
constexpr std::chrono::milliseconds CONNECT_THREADS_PATIENCE{35000};

std::shared_ptr<ZarvoClientFacade> facade()
{
    return ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(false);
}

// The device as the tunnel needs it: a trimmed id, or the host of a URL.
std::string deviceOf(const char* deviceHost)
{
    // Stripped before the host is looked for, so the fallback is trimmed too: " dev1\n" becomes
    // "dev1".
    const std::string trimmed = strip(deviceHost, " \t\r\n");
    std::string host;
    return HttpUtils::extractHostFromUrl(trimmed, host) ? host : trimmed;
}

// One value of valueSize bytes into the caller's buffer of size bytes.
zarvo_status writeInfo(const void* value, size_t valueSize, size_t size, void* buffer)
{
    // Tested before the size check, so size 0 counts as nothing asked for and not as a buffer that
    // is too small.
    if (size == 0 || buffer == nullptr)
        return ZARVO_OK;
    if (size < valueSize)
        return ZARVO_ILLEGAL_PARAMETER;
    // Zeroing first lets a caller read a short value from a wider buffer: port 8080 in 4 bytes is
    // 90 1F 00 00 on a little-endian host, which reads as 8080 as an int32_t too.
    std::memset(buffer, 0, size);
    std::memcpy(buffer, value, valueSize);
    return ZARVO_OK;
}

} // namespace

// A random start keeps handles of one run from matching those of another.
ZarvoClientTunnel::ZarvoClientTunnel() : lastHandle_(Random(false)()) {}

// The match is exact, so "Localhost" passes unchanged. The result is either a literal or the
// caller's own pointer, which then lives only as long as the caller's string.
const char* ZarvoClientTunnel::mapRemoteHost(const char* remoteHost)
{
    return remoteHost != nullptr && std::strcmp(remoteHost, "localhost") == 0 ? "127.0.0.1" : remoteHost;
}

zarvo_status ZarvoClientTunnel::lookupTunnel(zarvo_opaque_tunnel handle, std::shared_ptr<SimpleProxy>& proxy)
{
    if (!facade()->isInitialized())
        return ZARVO_NOT_STARTED;
    proxy = tunnels_.lookup(handle);
    return proxy ? ZARVO_OK : ZARVO_BAD_TUNNEL_HANDLE;
}

// The handle is lastHandle_ after counting up: with a start of 41 the first tunnel gets 42.
// *tunnel is written only on success.
zarvo_status ZarvoClientTunnel::tunnelOpenTcp(zarvo_opaque_tunnel* tunnel, zarvo_opaque_handle session,
                                              uint16_t localPort, const char* deviceHost, const char* remoteHost,
                                              int32_t remotePort)
{
    std::shared_ptr<SessionInterface> found;
    const zarvo_status status = facade()->getActiveSession(session, found);
    if (status != ZARVO_OK)
        return status;
    auto proxy = std::make_shared<SimpleProxy>(found, localPort, deviceOf(deviceHost), remoteHost ? remoteHost : "",
                                               remotePort);
    // A proxy that doesn't start never gets a handle; the local reference to it ends with this
    // return.
    if (!proxy->run()) {
        ZLOG_WARN << "Could not start proxy";
        return ZARVO_FAILED;
    }
    *tunnel = tunnels_.storeUnderNewHandle(proxy, [this] { return reinterpret_cast<zarvo_opaque_tunnel>(++lastHandle_); });
    ZLOG_INFO << "Opened tunnel to " << deviceHost << " on session handle " << static_cast<void*>(session)
              << ", resulting tunnel handle " << static_cast<void*>(*tunnel);
    return ZARVO_OK;
}

zarvo_status ZarvoClientTunnel::tunnelClose(zarvo_opaque_tunnel tunnel)
{
    std::shared_ptr<SimpleProxy> proxy;
    const zarvo_status status = lookupTunnel(tunnel, proxy);
    if (status == ZARVO_BAD_TUNNEL_HANDLE)
        ZLOG_WARN << "Invalid tunnel handle " << static_cast<void*>(tunnel);
    if (status != ZARVO_OK)
        return status;
    ZLOG_TRACE << "Closing tunnel " << static_cast<void*>(tunnel);
    // Stopped while still in the table, the reverse of streamClose, because a failed stop must
    // leave the handle valid for another try.
    if (!proxy->stop()) {
        ZLOG_WARN << "Could not close tunnel " << static_cast<void*>(tunnel);
        return ZARVO_FAILED;
    }
    // A close on another thread may have taken the handle meanwhile.
    if (!tunnels_.erase(tunnel))
        return ZARVO_BAD_TUNNEL_HANDLE;
    ZLOG_INFO << "Closed tunnel " << static_cast<void*>(tunnel);
    return ZARVO_OK;
}

// The port is a 2-byte value, the others are 4 bytes: a 2-byte buffer is enough for the port but
// gives ZARVO_ILLEGAL_PARAMETER for the state.
zarvo_status ZarvoClientTunnel::tunnelInfo(zarvo_opaque_tunnel tunnel, int selector, size_t size, void* buffer)
{
    std::shared_ptr<SimpleProxy> proxy;
    const zarvo_status status = lookupTunnel(tunnel, proxy);
    if (status != ZARVO_OK)
        return status;
    int32_t value = 0;
    switch (selector) {
    case ZARVO_TUNNEL_INFO_VERSION:
        value = 1;
        break;
    case ZARVO_TUNNEL_INFO_STATE:
        value = proxy->getProxyState();
        break;
    case ZARVO_TUNNEL_INFO_LAST_ERROR:
        value = proxy->getLastError();
        break;
    case ZARVO_TUNNEL_INFO_PORT: {
        const uint16_t port = proxy->getPort();
        return writeInfo(&port, sizeof port, size, buffer);
    }
    // Decided before the buffer is looked at, so an unknown selector is an error even with a null
    // buffer.
    default:
        return ZARVO_ILLEGAL_PARAMETER;
    }
    return writeInfo(&value, sizeof value, size, buffer);
}

// The result of each stop is ignored, since the table is already empty and no handle is left for a
// retry. The wait comes after all the stops and is bounded: after 35 seconds it is logged and
// clear returns anyway.
void ZarvoClientTunnel::clear()
{
    // Taken out under the table's lock, stopped outside it.
    for (const auto& entry : tunnels_.takeAll())
        entry.second->stop();
    // Their sessions are closed by now, which ends any connect still running.
    if (!SimpleProxy::waitForConnectThreads(CONNECT_THREADS_PATIENCE))
        ZLOG_ERROR << "A tunnel is still connecting after " << CONNECT_THREADS_PATIENCE.count() << " ms";
}

} // namespace zarvo
