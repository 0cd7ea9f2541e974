// WebsocketConnection: one websocket connection, client or server side, that
// carries exactly one protocol packet per binary websocket message.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <system_error>

namespace zarvo {

class WebsocketConnection
{
public:
    using SendHandler = std::function<void(const boost::system::error_code&)>;
    // The error and the number of bytes written into the buffer.
    using RecvHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

    virtual void close() = 0;
    // The bytes may be reused as soon as the call returns; the handler is
    // posted, never called inside this call.
    virtual void asyncSendPacket(const unsigned char* data, std::size_t length, SendHandler handler) = 0;
    // Delivers the next received packet into the buffer. A packet longer than
    // the capacity completes with "Zarvo errors" 5 and 0 bytes; once the
    // connection is closed, a pending or later receive completes with an error.
    // The buffer must stay valid until the handler has run.
    virtual void asyncRecvPacket(unsigned char* buffer, std::size_t capacity, RecvHandler handler) = 0;
    virtual ~WebsocketConnection() = default;
};

// A websocket library error as the same value in the generic category.
inline boost::system::error_code libraryError(const std::error_code& error)
{
    return boost::system::error_code(error.value(), boost::system::generic_category());
}

} // namespace zarvo
