#include "support/udp_device_transceiver.h"

#include "comm/packet/packet.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/error.hpp>

namespace zarvo {

boost::shared_ptr<UdpDeviceTransceiver> UdpDeviceTransceiver::create(const std::string& name, const Endpoint& local)
{
    boost::shared_ptr<UdpDeviceTransceiver> transceiver(new UdpDeviceTransceiver(name));
    boost::system::error_code error;
    transceiver->socket_.open(local.protocol(), error);
    if (!error)
        transceiver->socket_.bind(local, error);
    if (!error)
        transceiver->socket_.non_blocking(true, error);
    // Room for a burst as large as the stream benchmarks' datagram bound
    // gives its receiver, so that loss there is not the system's default.
    if (!error)
        transceiver->socket_.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20), error);
    if (error)
        return {};
    return transceiver;
}

UdpDeviceTransceiver::UdpDeviceTransceiver(const std::string& name)
    : DeviceEndTransceiver(name), socket_(ZarvoIoServiceSingleton::instance())
{
}

UdpDeviceTransceiver::Endpoint UdpDeviceTransceiver::localEndpoint() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    boost::system::error_code error;
    return socket_.local_endpoint(error);
}

int32_t UdpDeviceTransceiver::trSendPacket(std::shared_ptr<Packet> packet)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return SEND_REFUSED_CLOSED;
    if (client_.port() == 0)
        return SEND_ACCEPTED;
    const auto& out = packet->getOBuffer();
    boost::system::error_code ignored;
    socket_.send_to(boost::asio::buffer(out->start(), out->used()), client_, 0, ignored);
    return SEND_ACCEPTED;
}

void UdpDeviceTransceiver::asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        postReceived(handler, boost::asio::error::operation_aborted, 0);
        return;
    }
    auto self = shared_from_this();
    socket_.async_receive_from(boost::asio::buffer(buffer, capacity), sender_,
                               [self, handler](const boost::system::error_code& error, size_t length) {
                                   self->received(error, length, handler);
                               });
}

boost::optional<unsigned long> UdpDeviceTransceiver::recvWaitingPacket(unsigned char* buffer, uint64_t capacity)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return boost::none;
    // The socket does not block: an empty one answers "would block".
    boost::system::error_code error;
    const size_t length = socket_.receive_from(boost::asio::buffer(buffer, capacity), sender_, 0, error);
    if (error)
        return boost::none;
    if (client_.port() == 0)
        client_ = sender_;
    return length;
}

void UdpDeviceTransceiver::received(const boost::system::error_code& error, size_t length,
                                    const RecvHandler& handler)
{
    if (!error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_.port() == 0)
            client_ = sender_;
    }
    handler(error, length);
}

void UdpDeviceTransceiver::trClose()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

} // namespace zarvo
