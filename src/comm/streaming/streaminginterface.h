// StreamingInterface: a reliable, ordered byte stream to a device, as the
// stream handles and the tunnels use it. Completions run on an io service,
// never inside the call that started them. A caller keeps at most one read
// and one write pending per stream.
#pragma once

#include "comm/framing/framing.h"

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zarvo {

class StreamingInterface
{
public:
    typedef boost::function<void(const boost::system::error_code&, size_t)> IoHandler;
    typedef boost::function<void(const boost::system::error_code&)> CloseHandler;
    typedef boost::function<void(const boost::system::error_code&)> OpenHandler;
    // Deadline::max() waits for as long as the stream lives.
    typedef std::chrono::steady_clock::time_point Deadline;

    // OK with the bytes taken (possibly 0), CLOSED or ERR.
    virtual Framing::result_t send(const uint8_t* bytes, size_t length, size_t& written) = 0;
    // OK with bytes, NONE_AVAIL without, CLOSED or ERR.
    virtual Framing::result_t recv(uint8_t* buffer, size_t length, size_t& read) = 0;
    // Replaces a read still pending; its completion is then never called.
    virtual void asyncReadSome(uint8_t* buffer, size_t length, IoHandler handler) = 0;
    virtual void asyncWriteSome(const uint8_t* bytes, size_t length, IoHandler handler) = 0;
    // Completes when every byte is taken, or with the error that stopped it.
    virtual void asyncWriteAll(const uint8_t* bytes, size_t length, IoHandler handler) = 0;
    // Completes once the stream is closed.
    virtual void asyncClose(CloseHandler handler) = 0;
    // Completes once the opening handshake has ended: without error when it
    // opened the stream, with "Stream Closed" when the stream closed instead.
    // It has no deadline of its own: a caller that gives up resets the stream.
    // Replaces a completion still pending, which is then never called.
    virtual void asyncOpen(OpenHandler handler) = 0;
    virtual bool available() = 0;
    // Begins an orderly close; true when the stream is closed now.
    virtual bool close() = 0;
    // Resets the stream.
    virtual bool forceClose() = 0;
    virtual bool closeWrite() = 0;
    virtual bool isOpen() = 0;
    virtual bool isClosed() = 0;
    virtual bool isWriteable() = 0;
    // Stops the stream's own timer for good; the stream stays usable.
    virtual void release() = 0;
    virtual uint16_t getTag() = 0;

    // Blocking forms for callers that wait on the stream: each is woken by
    // the stream's own events and returns at the deadline at the latest.
    // As recv, but NONE_AVAIL only once the deadline has passed.
    virtual Framing::result_t recvWaiting(uint8_t* buffer, size_t length, size_t& read, Deadline deadline) = 0;
    // As send, but takes every byte: OK with fewer only at the deadline;
    // CLOSED or ERR with the bytes taken before.
    virtual Framing::result_t sendWaiting(const uint8_t* bytes, size_t length, size_t& written,
                                          Deadline deadline) = 0;
    // True once the handshake has opened the stream; false when it closed
    // instead or at the deadline.
    virtual bool waitUntilOpen(Deadline deadline) = 0;
    // True once the stream is closed.
    virtual bool waitUntilClosed(Deadline deadline) = 0;
    virtual ~StreamingInterface() = default;
};

} // namespace zarvo
