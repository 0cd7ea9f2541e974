/*
 * Answers open or closed from one flag read under the end's mutex, and passes connect and receive
 * results to the shared io service.
 */
#include "support/device_end_transceiver.h"

#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

namespace zarvo {

bool DeviceEndTransceiver::isOpenConn() const
{
    std::lock_guard<HeldDatagrams::Mutex> lock(mutex_);
    return !closed_;
}

bool DeviceEndTransceiver::isClosedConn() const
{
    std::lock_guard<HeldDatagrams::Mutex> lock(mutex_);
    return closed_;
}

void DeviceEndTransceiver::asyncConnect(ConnectHandler handler)
{
    // Posting never runs the handler inside asyncConnect, so the caller returns first, even if it
    // holds a lock the handler needs.
    boost::asio::post(ZarvoIoServiceSingleton::instance(), [handler] { handler(boost::system::error_code()); });
}

void DeviceEndTransceiver::postReceived(const RecvHandler& handler, const boost::system::error_code& error,
                                        size_t length)
{
    deferReceived(ZarvoIoServiceSingleton::instance(), handler, error, length);
}

} // namespace zarvo
