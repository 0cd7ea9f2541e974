/*
 * Wraps the framing of a finished connect so that it can be used as an AbstractConnection.
 * create() builds the framing from the connect data, checks the device state and copies the
 * device's version and URL into the new adapter. After that, receive, send and the close calls
 * translate between the caller's raw buffers and the framing, and turn framing results into
 * connection statuses or byte counts. The framing is shared, so users of framing() act on the same
 * link as the adapter's own methods.
 */
#include "app/common/connection/framing_connection_adapter.h"

#include "app/clientpeer/cp_connectiondata.h"
#include "base/log.h"
#include "comm/framing/framing.h"

#include <sstream>

ZARVO_LOG_MODULE(CONNECTION);

namespace zarvo {

bool FramingConnectionAdapter::create(std::shared_ptr<AbstractConnection>& out, ClientPeerConnectData& data)
{
    // Both checks come before out is assigned, so a caller keeps its old pointer when create()
    // fails.
    const boost::shared_ptr<Framing> framing = data.createFraming("");
    if (!framing)
        return false;
    if (data.state() == ClientPeerConnectData::U_NONE) {
        ZLOG_ERROR << "only micro devices supported";
        return false;
    }
    ZLOG_TRACE << "Creating framing based on connection data (udev=" << 1 << "): " << [&data] {
        std::ostringstream os;
        data.print(os);
        return os.str();
    }();
    const auto adapter = std::make_shared<FramingConnectionAdapter>(framing, true);
    out = adapter;
    // The string serves both lookups and is read only after getInfo() has returned true, so a
    // missing URL can't pick up the version text.
    std::string value;
    if (data.deviceInfo().getInfo(MicroInfo::microVERSION, value))
        adapter->setMicroVersion(value);
    if (data.deviceInfo().getInfo(MicroInfo::microURL, value)) {
        adapter->setCustomUrl(value);
        ZLOG_INFO << "Using device custom html dd url '" << value << "'";
    } else {
        ZLOG_DEBUG << "No custom url override from device";
    }
    return true;
}

FramingConnectionAdapter::FramingConnectionAdapter(const boost::shared_ptr<Framing>& framing, bool microDevice)
    : framing_(framing), microDevice_(microDevice)
{
    // The framing is dereferenced here without a check, so it must not be null; create() ensures
    // that for its own call.
    setName(framing_->name());
    ZLOG_TRACE << "Created framing connection adapter " << static_cast<const void*>(this)
               << ", udev=" << microDevice_;
}

FramingConnectionAdapter::~FramingConnectionAdapter()
{
    // The framing is closed explicitly because dropping this reference need not destroy it: a
    // caller of framing() may still hold one. The count is read before the reset, so "2->0" in the
    // log means that one other holder was left.
    const bool openBefore = framing_->isOpen();
    framing_->framingClose();
    const bool openAfter = framing_->isOpen();
    const long useCount = framing_.use_count();
    framing_.reset();
    ZLOG_DEBUG << "Framing reset (isOpen:" << openBefore << "/" << openAfter << ", use_count:" << useCount
               << "->" << framing_.use_count() << ")";
}

AbstractConnection::status_t FramingConnectionAdapter::toStatus(int framingResult)
{
    // Results without a counterpart here end up as CONN_ERROR.
    switch (framingResult) {
    case Framing::OK: return CONN_OK;
    case Framing::NONE_AVAIL: return CONN_NONE_AVAIL;
    case Framing::CLOSED: return CONN_CLOSED;
    default: return CONN_ERROR;
    }
}

AbstractConnection::status_t FramingConnectionAdapter::getReceiveStatus(int waitUs)
{
    // The division truncates: 1500 becomes 1, and anything from 0 to 999 becomes 0.
    return toStatus(framing_->getReceiveStatus(waitUs / 1000));
}

AbstractConnection::status_t FramingConnectionAdapter::receive(char* buffer, unsigned long capacity,
                                                               unsigned long& received, uint16_t* tag,
                                                               std::ostream*)
{
    // The window lies directly over the caller's memory, so the buffer must hold capacity bytes
    // and is written despite the const cast. A null tag is allowed; the received tag then goes
    // into a local and is dropped.
    IBuffer window(reinterpret_cast<const uint8_t*>(buffer), capacity);
    uint16_t ownTag = 0;
    const Framing::result_t result = framing_->recv(window, tag ? *tag : ownTag, 0);
    // The count is stored whatever the result was, so callers have to check the status as well.
    received = window.used();
    return toStatus(result);
}

int FramingConnectionAdapter::send(const char* data, int length, uint16_t* tag)
{
    ZLOG_AT(LogMask::trffc) << "send(), this=" << desc() << ", len=" << length;
    OBuffer frame(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length < 0 ? 0 : length));
    frame.iSkip(frame.size());
    const Framing::result_t result = framing_->send(frame, tag ? *tag : 0, false, std::shared_ptr<Payload>());
    ZLOG_AT(LogMask::user2) << "send, res: " << result;
    // A frame is accepted whole or not at all, so no partial count is returned. For a length of 0
    // the return value can't tell an accepted frame from a busy framing.
    if (result == Framing::OK)
        return length;
    if (result == Framing::SEND_BUSY)
        return 0;
    if (result == Framing::CLOSED)
        ZLOG_ERROR << "Framing was closed prior to sending " << desc();
    else
        ZLOG_ERROR << "A framing error occurred when sending, ok was " << result;
    return -1;
}

bool FramingConnectionAdapter::close()
{
    ZLOG_DEBUG << "CLOSE " << desc();
    AbstractConnection::close();
    return framing_->framingClose() == Framing::CLOSED;
}

bool FramingConnectionAdapter::forceClose()
{
    return close();
}

bool FramingConnectionAdapter::closeRead()
{
    // Reading can't be shut down separately: this reports success and leaves the framing as it is.
    return true;
}

bool FramingConnectionAdapter::closeWrite()
{
    // There is no half-close, so this ends receiving as well.
    return close();
}

bool FramingConnectionAdapter::isClosed()
{
    return framing_->isClosed();
}

bool FramingConnectionAdapter::isWriteable()
{
    // True means only that the framing isn't closed; send() can still return 0.
    return !framing_->isClosed();
}

bool FramingConnectionAdapter::isOpen()
{
    return framing_->isOpen();
}

bool FramingConnectionAdapter::isOtherPeerMicroDevice()
{
    ZLOG_TRACE << "isOtherPeerMicroDevice() returns " << microDevice_;
    return microDevice_;
}

bool FramingConnectionAdapter::sendAndReceive(char*, unsigned long, unsigned long, unsigned long&, unsigned long,
                                              unsigned long, int&, int&)
{
    neverHere("framing() always used", __FILE__, __LINE__);
}

} // namespace zarvo
