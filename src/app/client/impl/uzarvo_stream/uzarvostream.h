// UZarvoStream: the blocking byte stream to a device behind a C API stream
// handle. It takes the session's cached connection to the device host, opens
// a stream on that connection's framing and turns the asynchronous stream
// into blocking reads and writes with time-outs. Its stream is released with
// the handle: closed in order first, reset if it does not close in time.
#pragma once

#include "comm/framing/framing.h"
#include "comm/streaming/streaminginterface.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class AbstractConnection;

namespace zarvo {

class SessionInterface;

class UZarvoStream
{
public:
    enum UZarvoStreamError : int {
        STREAM_OK = 0,
        STREAM_OPEN_FAILED = 1,
        STREAM_NO_CONNECTION = 2,
        STREAM_NOT_SUPPORTED = 3,
        STREAM_BUFFER_FULL = 4,
        STREAM_CLOSED = 5,
        STREAM_ABORTED = 6
    };

    // Waits for the framing to settle, then for the stream to open.
    static constexpr unsigned FRAMING_SETTLE_MS = 12500;
    static constexpr unsigned OPEN_MS = 8000;
    static constexpr unsigned CLOSE_MS = 5000;
    // One read returns at most this much.
    static constexpr size_t READ_CHUNK = 1400;

    UZarvoStream(std::shared_ptr<SessionInterface> session, const std::string& host);
    ~UZarvoStream();
    UZarvoStream(const UZarvoStream&) = delete;
    UZarvoStream& operator=(const UZarvoStream&) = delete;

    UZarvoStreamError open();
    // 0 with an open stream in stream, else 1 with stream empty.
    static int getStreamFromControlConnection(const std::shared_ptr<::AbstractConnection>& connection,
                                              boost::shared_ptr<StreamingInterface>& stream);
    // A stream with its opening handshake started, on a framing connection
    // that is settled and carries streams already (the connection cache's
    // test); empty on any other connection, for
    // which getStreamFromControlConnection waits. Nothing here blocks: the
    // caller awaits the opening (asyncOpen) and resets the stream when it
    // gives up after OPEN_MS.
    static boost::shared_ptr<StreamingInterface>
    startStreamOnSettledConnection(const std::shared_ptr<::AbstractConnection>& connection);

    // At most READ_CHUNK bytes in memory from malloc, which the caller frees;
    // a receive time-out is STREAM_OK with 0 bytes.
    UZarvoStreamError read(uint8_t** data, size_t* length);
    UZarvoStreamError readIntoBuf(uint8_t* buffer, size_t size, size_t* length);
    // Blocks until every byte is in the stream's send ring, or the stream fails.
    UZarvoStreamError write(const uint8_t* data, size_t length);
    // Always STREAM_OK.
    UZarvoStreamError close();
    // Resets the stream and releases it at once, then waits (bounded by
    // CLOSE_MS) until it is destroyed. For the end of the client, when no close
    // will be answered any more and the io service that a lingering release
    // needs is about to stop. The stream is unusable afterwards.
    void abandon();
    bool isOpen();
    // The framing type of the session's connection to the host; NO_TRANSCEIVER when it is gone.
    UZarvoStreamError connectionType(Framing::connect_t& type);
    // -1 waits for ever, 0 does not wait.
    UZarvoStreamError setReceiveTimeout(int ms);
    // Stored only.
    UZarvoStreamError setSendTimeout(int ms);

private:
    // When a read gives up: now plus the receive time-out; never for -1.
    StreamingInterface::Deadline receiveDeadline() const;

    boost::shared_ptr<StreamingInterface> stream_;
    std::shared_ptr<SessionInterface> session_;
    std::string host_;
    int receiveTimeout_ = -1;
    int sendTimeout_ = -1;
};

} // namespace zarvo
