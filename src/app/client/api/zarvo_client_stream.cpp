/*
 * Calls on an already open stream start in lookupStream, which checks that the client is started
 * and turns the handle into a shared_ptr. They then run on the UZarvoStream, and its int result
 * goes through convertStreamErrorToZarvoStatus. streamOpen is the way in: it gets the session from
 * the facade, opens the stream and stores it in streams_, the state the methods share. streamClose
 * takes one stream out again and clear takes out the rest. Each call holds its own reference, so a
 * close on another thread can't free the stream under it.
 */
#include "app/client/api/zarvo_client_stream.h"

#include "app/client/api/zarvo_client_api_singleton.h"
#include "app/client/api/zarvo_client_facade.h"
#include "base/log.h"
#include "base/logstack.h"
#include "util/http_utils.h"

#include <cstdint>
#include <cstring>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// Fetched anew for each use, so this layer keeps no reference to the facade between calls.
std::shared_ptr<ZarvoClientFacade> facade()
{
    return ZarvoClientApiSingleton<ZarvoClientFacade>::accessInstance(false);
}

} // namespace

// The start-up check comes first: before start-up even an unknown handle gives ZARVO_NOT_STARTED,
// and stream stays as the caller passed it. After start-up an unknown handle leaves stream null.
zarvo_status ZarvoClientStream::lookupStream(zarvo_opaque_stream handle, std::shared_ptr<UZarvoStream>& stream)
{
    if (!facade()->isInitialized())
        return ZARVO_NOT_STARTED;
    stream = streams_.lookup(handle);
    return stream ? ZARVO_OK : ZARVO_BAD_STREAM_HANDLE;
}

// Writes *stream only once the open has succeeded; on an earlier return the caller's variable is
// unchanged and the table has no new entry.
zarvo_status ZarvoClientStream::streamOpen(zarvo_opaque_stream* stream, zarvo_opaque_handle session,
                                           const char* deviceHost)
{
    std::shared_ptr<SessionInterface> found;
    zarvo_status status = facade()->lookupSession(session, found);
    if (status != ZARVO_OK)
        return status;
    // A lookup that reports ZARVO_OK without giving a session must not get as far as the stream's
    // constructor.
    if (!found)
        return ZARVO_SESSION_REQUIRED;
    std::string host;
    if (!HttpUtils::extractHostFromUrl(deviceHost, host))
        host = deviceHost;
    auto opened = std::make_shared<UZarvoStream>(found, host);
    status = convertStreamErrorToZarvoStatus(opened->open());
    if (status != ZARVO_OK) {
        ZLOG_ERROR << "Opening of stream to " << deviceHost << " failed.";
        return status;
    }
    *stream = reinterpret_cast<zarvo_opaque_stream>(opened.get());
    // The table's reference keeps the object alive, so its address can't be given to a second
    // stream while this handle is in the table.
    streams_.store(*stream, opened);
    ZLOG_TRACE << "Opened stream " << *stream << " - open? " << opened->isOpen();
    return ZARVO_OK;
}

// The stream leaves the table before it is closed, so later lookups of the handle give
// ZARVO_BAD_STREAM_HANDLE even while the close is still running. found keeps the object alive
// until the return.
zarvo_status ZarvoClientStream::streamClose(zarvo_opaque_stream stream)
{
    ZLOG_TRACE << "ZarvoClientStream::streamClose " << stream;
    std::shared_ptr<UZarvoStream> found;
    const zarvo_status looked = lookupStream(stream, found);
    if (looked != ZARVO_OK)
        return looked;
    streams_.erase(stream);
    const zarvo_status status = convertStreamErrorToZarvoStatus(found->close());
    if (status != ZARVO_OK)
        ZLOG_ERROR << "Failed to close stream " << stream;
    return status;
}

zarvo_status ZarvoClientStream::streamRead(zarvo_opaque_stream stream, char** data, size_t* length)
{
    std::shared_ptr<UZarvoStream> found;
    zarvo_status status = lookupStream(stream, found);
    if (status != ZARVO_OK)
        return status;
    status = convertStreamErrorToZarvoStatus(found->read(reinterpret_cast<uint8_t**>(data), length));
    if (status != ZARVO_OK)
        ZLOG_ERROR << "Reading from stream: " << stream << " failed.";
    return status;
}

// Unlike streamRead, which hands on the address of the caller's pointer, this passes the caller's
// own buffer, with capacity as its size.
zarvo_status ZarvoClientStream::streamReadIntoBuf(zarvo_opaque_stream stream, char* buffer, size_t capacity,
                                                  size_t* length)
{
    std::shared_ptr<UZarvoStream> found;
    zarvo_status status = lookupStream(stream, found);
    if (status != ZARVO_OK)
        return status;
    status = convertStreamErrorToZarvoStatus(found->readIntoBuf(reinterpret_cast<uint8_t*>(buffer), capacity, length));
    if (status != ZARVO_OK)
        ZLOG_ERROR << "Reading from stream: " << stream << " failed.";
    return status;
}

zarvo_status ZarvoClientStream::streamWrite(zarvo_opaque_stream stream, const char* data, size_t length)
{
    std::shared_ptr<UZarvoStream> found;
    zarvo_status status = lookupStream(stream, found);
    if (status != ZARVO_OK)
        return status;
    status = convertStreamErrorToZarvoStatus(found->write(reinterpret_cast<const uint8_t*>(data), length));
    // A full buffer is reported to the caller but not logged as an error.
    if (status != ZARVO_OK && status != ZARVO_BUFFER_FULL)
        ZLOG_ERROR << "Writing to stream " << stream << " failed with error " << status;
    return status;
}

zarvo_status ZarvoClientStream::streamConnectionType(zarvo_opaque_stream stream, zarvo_connection_type* type)
{
    std::shared_ptr<UZarvoStream> found;
    zarvo_status status = lookupStream(stream, found);
    if (status != ZARVO_OK)
        return status;
    Framing::connect_t framingType = Framing::NO_TRANSCEIVER;
    status = convertStreamErrorToZarvoStatus(found->connectionType(framingType));
    // Written only on success; after a failure the caller still has its old value.
    if (status == ZARVO_OK)
        *type = toConnectionType(framingType);
    return status;
}

// The checks run in the order handle, option, size: an unknown option with a wrong size gives
// ZARVO_BAD_STREAM_OPTION, while a receive timeout passed with size 8 gives
// ZARVO_BAD_STREAM_OPTION_ARGUMENT.
zarvo_status ZarvoClientStream::streamSetOption(zarvo_opaque_stream stream, zarvo_stream_option option,
                                                const void* value, size_t size)
{
    std::shared_ptr<UZarvoStream> found;
    const zarvo_status status = lookupStream(stream, found);
    if (status != ZARVO_OK)
        return status;
    if (option != ZARVO_STREAM_OPTION_RECEIVE_TIMEOUT && option != ZARVO_STREAM_OPTION_SEND_TIMEOUT)
        return ZARVO_BAD_STREAM_OPTION;
    if (size != sizeof(int32_t))
        return ZARVO_BAD_STREAM_OPTION_ARGUMENT;
    // Copied bytewise because a const void* promises no alignment for an int32_t read.
    int32_t ms = 0;
    std::memcpy(&ms, value, sizeof ms);
    return convertStreamErrorToZarvoStatus(option == ZARVO_STREAM_OPTION_RECEIVE_TIMEOUT ? found->setReceiveTimeout(ms)
                                                                                         : found->setSendTimeout(ms));
}

// Works on the table directly, without lookupStream's start-up check, so it doesn't depend on the
// facade still being initialized.
void ZarvoClientStream::clear()
{
    // Shutdown stops the io service next: a stream still open is released
    // now rather than after a close that its closed session can't answer.
    // The streams go after the table's lock is released.
    for (const auto& entry : streams_.takeAll())
        entry.second->abandon();
}

// Takes a plain int, so the compiler can't point out a missing case: a new stream error code needs
// its own case here.
zarvo_status ZarvoClientStream::convertStreamErrorToZarvoStatus(int error)
{
    switch (error) {
    case UZarvoStream::STREAM_OK:
        return ZARVO_OK;
    case UZarvoStream::STREAM_OPEN_FAILED:
        return ZARVO_FAILED;
    case UZarvoStream::STREAM_NO_CONNECTION:
        return ZARVO_HOST_CONNECT_FAILED;
    case UZarvoStream::STREAM_NOT_SUPPORTED:
        return ZARVO_STREAMING_NOT_SUPPORTED;
    case UZarvoStream::STREAM_BUFFER_FULL:
        return ZARVO_BUFFER_FULL;
    case UZarvoStream::STREAM_CLOSED:
        return ZARVO_STREAM_CLOSED;
    case UZarvoStream::STREAM_ABORTED:
        return ZARVO_OPERATION_ABORTED;
    default:
        // Reached only by a code without a case above. There is no status to return for it, so it
        // is logged as fatal and ends in logStackAndExit.
        ZLOG_FATAL << "unimplemented error code " << error;
        logStackAndExit(__FILE__, __LINE__);
    }
}

// A framing value without a case is no error here, unlike in the status conversion: it gives
// ZARVO_CONNECTION_UNKNOWN.
zarvo_connection_type ZarvoClientStream::toConnectionType(int framingType)
{
    switch (framingType) {
    case Framing::MICRO_LOCAL:
    case Framing::UDP_LOCAL:
        return ZARVO_CONNECTION_LOCAL;
    case Framing::UDP_P2P:
        return ZARVO_CONNECTION_P2P;
    case Framing::FB_RELAY:
    // The bare value 3 counts as a relay as well; without this case it would come out as unknown.
    case 3:
        return ZARVO_CONNECTION_RELAY;
    case Framing::FB_MICRO_RELAY:
        return ZARVO_CONNECTION_RELAY_MICRO;
    default:
        return ZARVO_CONNECTION_UNKNOWN;
    }
}

} // namespace zarvo
