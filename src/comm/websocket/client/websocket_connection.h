// WebsocketConnection: one websocket connection, client or server side, that
// carries exactly one protocol packet per binary websocket message.
#pragma once

#include "comm/websocket/client/read_backpressure.h"
#include "util/zarvo_error.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <string>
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

protected:
    // The checks both sides make on a message their receive queue gave out:
    // an error goes to the handler; otherwise the message leaves the unread
    // bound (resume restarts reading when that lets it), and one longer than
    // the capacity is dropped with "Zarvo errors" 5. True when the message
    // may be copied; the handler has then not been called.
    template <typename Resume>
    static bool takePopped(const boost::system::error_code& error, const std::string& message, std::size_t capacity,
                           ReadBackpressure& backpressure, Resume resume, const RecvHandler& handler)
    {
        if (error) {
            handler(error, 0);
            return false;
        }
        if (backpressure.taken(message.size()))
            resume();
        if (message.size() > capacity) {
            handler(make_error_code(ZarvoErrc::packetTooLarge), 0);
            return false;
        }
        return true;
    }
};

// A websocket library error as the same value in the generic category.
inline boost::system::error_code libraryError(const std::error_code& error)
{
    return boost::system::error_code(error.value(), boost::system::generic_category());
}

} // namespace zarvo
