/*
 * Carries packets between a test and one UDP client over a real socket. Receives are served from a
 * batch of datagrams read earlier before they turn to the socket, and the first sender seen
 * becomes the client that sends go to. Sends collect in held_, which passes them to sendHeld.
 * Sending, receiving and closing run under mutex_ where they share state, and an object must come
 * from create(), since a pending receive holds it by shared_from_this().
 */
#include "support/udp_device_transceiver.h"

#include "comm/packet/packet.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/error.hpp>

namespace zarvo {

boost::shared_ptr<UdpDeviceTransceiver> UdpDeviceTransceiver::create(const std::string& name, const Endpoint& local)
{
    boost::shared_ptr<UdpDeviceTransceiver> transceiver(new UdpDeviceTransceiver(name));
    // Each step runs only while error is clear, so the first failure skips the rest and the caller
    // gets an empty pointer.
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
    : DeviceEndTransceiver(name), receiving_(ZarvoIoService::createOwnReactor("DeviceReceive")),
      socket_(receiving_->getIoService())
{
}

UdpDeviceTransceiver::Endpoint UdpDeviceTransceiver::localEndpoint() const
{
    std::lock_guard<HeldDatagrams::Mutex> lock(mutex_);
    boost::system::error_code error;
    return socket_.local_endpoint(error);
}

int32_t UdpDeviceTransceiver::trSendPacket(std::shared_ptr<Packet> packet)
{
    // The result tells only whether the packet was queued; an error from the socket is dropped in
    // sendHeld.
    const int32_t result = trQueuePacket(std::move(packet));
    trSendQueued();
    return result;
}

int32_t UdpDeviceTransceiver::trQueuePacket(std::shared_ptr<Packet> packet)
{
    std::lock_guard<HeldDatagrams::Mutex> lock(mutex_);
    if (closed_)
        return SEND_REFUSED_CLOSED;
    // Port 0 marks a client not yet known: the packet is dropped, yet reported as accepted.
    if (client_.port() != 0)
        held_.add(std::move(packet));
    return SEND_ACCEPTED;
}

void UdpDeviceTransceiver::trSendQueued()
{
    HeldDatagrams::Lock lock(mutex_);
    held_.send(lock);
}

void UdpDeviceTransceiver::holdSends()
{
    std::lock_guard<HeldDatagrams::Mutex> lock(mutex_);
    held_.hold();
}

void UdpDeviceTransceiver::releaseSends()
{
    HeldDatagrams::Lock lock(mutex_);
    held_.release(lock);
}

// Without the mutex: the client is known before the first packet is kept
// and never changes after, and a close waits for this send to end.
void UdpDeviceTransceiver::sendHeld(const HeldDatagrams::Datagrams& datagrams)
{
    boost::system::error_code ignored;
    udp::sendDatagrams(socket_.native_handle(), datagrams.data(), datagrams.size(), client_, ignored);
}

void UdpDeviceTransceiver::asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler)
{
    std::lock_guard<HeldDatagrams::Mutex> lock(mutex_);
    if (closed_) {
        deferReceived(receiving_->getIoService(), handler, boost::asio::error::operation_aborted, 0);
        return;
    }
    // Datagrams in the batch were taken from the socket earlier, so they go first to keep the
    // order of arrival.
    if (const boost::optional<size_t> length = received_.next(boost::asio::buffer(buffer, capacity), sender_)) {
        learnClient();
        deferReceived(receiving_->getIoService(), handler, boost::system::error_code(), *length);
        return;
    }
    // The captured pointer keeps the transceiver, and with it sender_, alive until the receive
    // ends.
    auto self = shared_from_this();
    auto received = [self, handler](const boost::system::error_code& error, unsigned long length) {
        self->received(error, length, handler);
    };
    socket_.async_receive_from(boost::asio::buffer(buffer, capacity), sender_, ContinuedReceive{received});
}

boost::optional<unsigned long> UdpDeviceTransceiver::recvWaitingPacket(unsigned char* buffer, uint64_t capacity)
{
    std::lock_guard<HeldDatagrams::Mutex> lock(mutex_);
    if (closed_)
        return boost::none;
    boost::system::error_code error;
    if (received_.empty() && received_.fill(socket_.native_handle(), error))
        return boost::none;
    const boost::optional<size_t> length = received_.next(boost::asio::buffer(buffer, capacity), sender_);
    if (!length)
        return boost::none;
    learnClient();
    return *length;
}

void UdpDeviceTransceiver::learnClient()
{
    // Only the first sender counts; datagrams from elsewhere are still delivered but change
    // nothing here. Callers hold mutex_.
    if (client_.port() == 0)
        client_ = sender_;
}

void UdpDeviceTransceiver::received(const boost::system::error_code& error, size_t length,
                                    const RecvHandler& handler)
{
    if (!error) {
        std::lock_guard<HeldDatagrams::Mutex> lock(mutex_);
        learnClient();
    }
    // The lock is released by now, so the handler may call methods that take mutex_.
    handler(error, length);
}

void UdpDeviceTransceiver::trClose()
{
    HeldDatagrams::Lock lock(mutex_);
    if (closed_)
        return;
    // Held packets need the open socket, so they leave before it closes; the close then ends a
    // pending receive with operation_aborted.
    held_.sendNow(lock);
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

} // namespace zarvo
