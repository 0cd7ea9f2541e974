// The tunnel-handle layer behind the C API's zarvoTunnel* functions: a table
// of running TCP tunnels by handle, their state for the caller to poll, and
// their stop. One per process, made by the C API's singleton and dropped at
// shutdown.
#pragma once

#include "app/client/api/handle_table.h"
#include "app/client/api/zarvo_client_api.h"

#include <cstdint>
#include <memory>

namespace zarvo {

class SimpleProxy;

class ZarvoClientTunnel
{
public:
    ZarvoClientTunnel();

    // deviceHost: a device URL or a bare device id, blanks around it ignored;
    // remoteHost may be null. Returns once the tunnel has started: connecting
    // and listening go on behind it and show in tunnelInfo.
    zarvo_status tunnelOpenTcp(zarvo_opaque_tunnel* tunnel, zarvo_opaque_handle session, uint16_t localPort,
                               const char* deviceHost, const char* remoteHost, int32_t remotePort);
    // A tunnel that refuses to stop keeps its handle, so the close can be retried.
    zarvo_status tunnelClose(zarvo_opaque_tunnel tunnel);
    // Writes the selected value at the buffer's start in host byte order and
    // zeroes the rest of a larger buffer; a buffer too small for the value
    // gives 20, an empty or null one 0 with nothing written. selector: a
    // zarvo_tunnel_info_selector as a C caller passes it, any int.
    zarvo_status tunnelInfo(zarvo_opaque_tunnel tunnel, int selector, size_t size,
                            void* buffer);
    // Stops every tunnel, in handle order.
    void clear();

    // The remote host as the C API hands it on: exactly "localhost" is the
    // loopback address, anything else (null too) is passed unchanged.
    static const char* mapRemoteHost(const char* remoteHost);

private:
    // 3 before start-up, 19 for an unknown handle.
    zarvo_status lookupTunnel(zarvo_opaque_tunnel handle, std::shared_ptr<SimpleProxy>& proxy);

    HandleTable<zarvo_opaque_tunnel, SimpleProxy> tunnels_;
    // The last handle issued; touched only under the table's lock.
    uint64_t lastHandle_;
};

} // namespace zarvo
