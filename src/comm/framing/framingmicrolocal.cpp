/*
 * Carries requests over a local link by handing the caller's buffer to the link's dialogue, which
 * takes the request from it and leaves the reply in it. The dialogue's result is then mapped to a
 * framing result. The link pointer is the only state the methods share: each works on a copy taken
 * under the mutex, and closing empties it for good.
 */
#include "comm/framing/framingmicrolocal.h"

#include "base/log.h"
#include "comm/framing/uzarvoconnection.h"

ZARVO_LOG_MODULE(MICROPROTO);

namespace zarvo {

FramingMicroLocal::FramingMicroLocal(const char* queuePrefix, const char* name,
                                     const boost::shared_ptr<UZarvoConnection>& link)
    : Framing(queuePrefix, name, true), link_(link)
{
}

FramingMicroLocal::~FramingMicroLocal() = default;

boost::shared_ptr<FramingMicroLocal> FramingMicroLocal::create(const char* queuePrefix, const char* name,
                                                               const boost::shared_ptr<UZarvoConnection>& link)
{
    return boost::shared_ptr<FramingMicroLocal>(new FramingMicroLocal(queuePrefix, name, link));
}

// Returns a copy, so a dialogue runs without the mutex and keeps the link object alive even if
// framingClose drops it meanwhile.
boost::shared_ptr<UZarvoConnection> FramingMicroLocal::link() const
{
    std::lock_guard<std::mutex> lock(linkMutex_);
    return link_;
}

int FramingMicroLocal::framingState()
{
    const auto current = link();
    return current && current->isOpen() ? 0 : 1;
}

Framing::result_t FramingMicroLocal::framingClose()
{
    boost::shared_ptr<UZarvoConnection> dropped;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        // Swapping under the mutex lets one of two concurrent closers take the link; the other
        // finds it empty. The close itself runs after the mutex is released.
        dropped.swap(link_);
    }
    if (!dropped) {
        ZLOG_WARN << "Trying to close already closed connection";
        return CLOSED;
    }
    dropped->close();
    return CLOSED;
}

Framing::result_t FramingMicroLocal::send(const OBuffer&, uint16_t, bool, PayloadVector&) { return INV_OP; }

Framing::result_t FramingMicroLocal::sendRecvBody(Buffer& buffer, uint16_t&, int msecWait, int msecXmit)
{
    const auto current = link();
    if (!current)
        return receiveFailed(buffer);
    int replyLength = 0;
    // Request and reply share the buffer: the reply is expected at its start, over the request.
    // The tag is left untouched.
    const int result = current->dialogue(buffer.start(), int(buffer.size()), int(buffer.used()), replyLength,
                                         msecWait, msecXmit);
    ZLOG_TRACE << "ucon_->dialogue() finished, res == " << result << ", rdLen == " << replyLength;
    switch (result) {
    case UZarvoConnection::DLG_OK:
        // Moves the position to the end of the reply: after a 12-byte reply it stands at start +
        // 12, whatever the request's length. A refused move is treated as a failed receive.
        if (buffer.goTo(buffer.start() + replyLength))
            return OK;
        ZLOG_ERROR << "DLG_OK: buf.goForw() failed";
        break;
    case UZarvoConnection::DLG_DEVICE_ERROR:
        // A device error also brings reply bytes, so the buffer is kept for the caller to read.
        if (buffer.goTo(buffer.start() + replyLength))
            return EXCEPTION;
        ZLOG_ERROR << "DLG_DEVICE_ERROR: buf.goForw() failed";
        break;
    case UZarvoConnection::DLG_SEND_FAILURE:
        // Returns without the reset that receive failures get, so the buffer's position stays
        // where the request left it.
        return SEND_FAIL;
    case UZarvoConnection::DLG_RECEIVE_FAILURE:
        ZLOG_TRACE << "DLG_RECEIVE_FAILURE";
        break;
    default:
        ZLOG_ERROR << "Unexpected result from dialogue(): " << result;
        break;
    }
    return receiveFailed(buffer);
}

Framing::result_t FramingMicroLocal::receiveFailed(Buffer& buffer)
{
    // Without the reset the caller could take the request's bytes for a reply.
    buffer.reset();
    ZLOG_TRACE << "Returning RECV_FAIL";
    return RECV_FAIL;
}

} // namespace zarvo
