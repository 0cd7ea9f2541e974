// The stream-handle layer behind the C API's zarvoStream* functions: a table
// of open device streams by handle, and the conversion of their results to
// C API statuses. One per process, made by the C API's singleton and
// dropped at shutdown.
#pragma once

#include "app/client/api/handle_table.h"
#include "app/client/api/zarvo_client_api.h"
#include "app/client/impl/uzarvo_stream/uzarvostream.h"

#include <memory>

namespace zarvo {

class ZarvoClientStream
{
public:
    // deviceHost: a device URL or a bare device id.
    zarvo_status streamOpen(zarvo_opaque_stream* stream, zarvo_opaque_handle session, const char* deviceHost);
    // The handle goes also when the close fails.
    zarvo_status streamClose(zarvo_opaque_stream stream);
    zarvo_status streamRead(zarvo_opaque_stream stream, char** data, size_t* length);
    zarvo_status streamReadIntoBuf(zarvo_opaque_stream stream, char* buffer, size_t capacity, size_t* length);
    zarvo_status streamWrite(zarvo_opaque_stream stream, const char* data, size_t length);
    zarvo_status streamConnectionType(zarvo_opaque_stream stream, zarvo_connection_type* type);
    // value: a 32-bit count of milliseconds, size 4.
    zarvo_status streamSetOption(zarvo_opaque_stream stream, zarvo_stream_option option, const void* value,
                                 size_t size);
    void clear();

    static zarvo_status convertStreamErrorToZarvoStatus(int error);
    static zarvo_connection_type toConnectionType(int framingType);

private:
    // 3 before start-up, 15 for an unknown handle.
    zarvo_status lookupStream(zarvo_opaque_stream handle, std::shared_ptr<UZarvoStream>& stream);

    // A stream's handle is its address.
    HandleTable<zarvo_opaque_stream, UZarvoStream> streams_;
};

} // namespace zarvo
