#include "comm/framing/transceiverUDP.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/rendezvous.h"
#include "comm/packet/logutil.h"
#include "comm/packet/packet.h"
#include "util/ip_converter.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <sys/socket.h>

#include <algorithm>

ZARVO_LOG_MODULE(TRANSCEIVE);

namespace zarvo {

namespace {

boost::system::error_code zarvoError(int code)
{
    return boost::system::error_code(code, ZarvoErrorCategoryContainer::category());
}

constexpr int errorStopped = 2;
constexpr int errorRendezvousFailed = 13;
// A device rebinds rarely; the oldest of more addresses is forgotten first.
constexpr size_t maxTrustedSenders = 8;

} // namespace

TransceiverUDP::TransceiverUDP(const std::string& name, bool tagSupported, bool local, uint32_t devicePart)
    : Transceiver(name, tagSupported),
      local_(local ? 1 : 0),
      devicePart_(devicePart),
      state_(local ? NEW : CONNECTED),
      peer_(boost::asio::ip::address_v4::any(), 0),
      rendezvous_(!local)
{
}

TransceiverUDP::~TransceiverUDP() = default;

boost::shared_ptr<TransceiverUDP> TransceiverUDP::own(TransceiverUDP* transceiver)
{
    return boost::shared_ptr<TransceiverUDP>(transceiver, &TransceiverUDP::deleter);
}

void TransceiverUDP::deleter(TransceiverUDP* transceiver)
{
    transceiver->trClose();
    delete transceiver;
}

boost::shared_ptr<TransceiverUDP> TransceiverUDP::createOnSocket(const std::string& name, const SocketPtr& socket,
                                                                 uint32_t devicePart, bool tagSupported,
                                                                 const IPXdata& client, const IPXdata& device)
{
    auto transceiver = own(new TransceiverUDP(name, tagSupported, false, devicePart));
    transceiver->socket_ = socket;
    transceiver->client_ = client;
    transceiver->device_ = device;
    return transceiver;
}

namespace {

// The receive buffer of a data-phase socket: the system's default (about
// 200 KB) holds some 90 datagrams, while one stream's window is 1,000
// segments of 1,400 bytes (the configured defaults), and a burst of several
// streams' windows overflows it. The kernel caps the value at net.core.rmem_max.
constexpr int dataPhaseReceiveBuffer = 4 << 20;

void makeRoomForWindows(int descriptor)
{
    const int size = dataPhaseReceiveBuffer;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        ZLOG_WARN << "Could not enlarge the receive buffer of a data-phase socket";
}

} // namespace

boost::shared_ptr<TransceiverUDP> TransceiverUDP::create(const std::string& name, bool tagSupported,
                                                         const UdpEndpoint& device)
{
    auto transceiver = own(new TransceiverUDP(name, tagSupported, true, 0));
    transceiver->peer_ = device;
    transceiver->socket_ = std::make_shared<udp::socket>(ZarvoIoServiceSingleton::instance());
    boost::system::error_code error;
    if (transceiver->socket_->open_ipv4(error) || transceiver->socket_->bind_port(0, error))
        ZLOG_ERROR << "Failed to open udp socket.";
    else
        makeRoomForWindows(transceiver->socket_->descriptor());
    return transceiver;
}

Framing::connect_t TransceiverUDP::connType() const { return Framing::connect_t(local_ | 4); }

TransceiverUDP::SocketPtr TransceiverUDP::socket() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_;
}

TransceiverUDP::UdpEndpoint TransceiverUDP::peerEndpoint() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_;
}

bool TransceiverUDP::isOpenConn() const
{
    const SocketPtr current = socket();
    return current && current->is_open();
}

bool TransceiverUDP::isClosedConn() const { return !isOpenConn(); }

int32_t TransceiverUDP::keepAliveInterval() const
{
    return Configuration::instance->microKeepAliveInterval(false);
}

int32_t TransceiverUDP::keepAliveTimeOut() const
{
    return Configuration::instance->microKeepAliveTimeOut(false);
}

boost::shared_ptr<RendezvousStats> TransceiverUDP::rendezvousStats()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rendezvousStats_;
}

void TransceiverUDP::asyncConnect(ConnectHandler handler)
{
    if (!rendezvous_) {
        connectNoRendevouz();
        state_ = CONNECTED;
        boost::asio::post(ZarvoIoServiceSingleton::instance(), [handler] { handler(zarvoError(0)); });
        return;
    }
    auto rendezvous = boost::make_shared<Rendezvous>(name(), devicePart_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        runningRendezvous_ = rendezvous;
    }
    auto self = shared_from_this();
    rendezvous->asyncConnect(socket(), client_, device_,
                             [self, rendezvous, handler](const boost::system::error_code& error) {
                                 self->connected(error, rendezvous, handler);
                             });
}

void TransceiverUDP::connectNoRendevouz()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer_.address().is_v4())
        return;
    if (const auto v4 = IpConverter::convertToIpV4(peer_.address()))
        peer_ = UdpEndpoint(*v4, peer_.port());
}

void TransceiverUDP::connected(const boost::system::error_code& error, const boost::shared_ptr<Rendezvous>& rendezvous,
                               const ConnectHandler& handler)
{
    const boost::shared_ptr<RendezvousStats> stats = rendezvous->stats();
    bool closedMeanwhile = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rendezvousStats_ = stats;
        // A close that raced the success: the path found is not taken up.
        closedMeanwhile = closed_ && !error;
        if (!error && !closedMeanwhile) {
            peer_ = rendezvous->chosenEndpoint();
            socket_ = rendezvous->chosenSocket();
        }
    }
    if (closedMeanwhile) {
        boost::system::error_code ignored;
        rendezvous->chosenSocket()->close(ignored);
    }
    if (error || closedMeanwhile) {
        trClose();
        ZLOG_INFO << name() << " Rendezvous failed, statistics " << *stats;
        handler(error ? error : zarvoError(errorRendezvousFailed));
        return;
    }
    state_ = CONNECTED;
    ZLOG_INFO << name() << " Rendezvous succeded with peer " << peerEndpoint() << " statistics " << *stats;
    handler(error);
}

int32_t TransceiverUDP::trSendPacket(std::shared_ptr<Packet> packet)
{
    const SocketPtr current = socket();
    const UdpEndpoint peer = peerEndpoint();
    boost::system::error_code error;
    const uint16_t localPort = current->local_endpoint(error).port();
    const auto& out = packet->getOBuffer();
    PacketLogUtil::logSender(error ? 0 : localPort, peer, out->start(), out->used());
    auto self = shared_from_this();
    current->async_send_to(boost::asio::buffer(out->start(), out->used()), peer,
                           [self, packet](const boost::system::error_code&, size_t) {});
    return SEND_ACCEPTED;
}

void TransceiverUDP::asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        boost::asio::post(ZarvoIoServiceSingleton::instance(),
                          [handler] { handler(zarvoError(errorStopped), 0); });
        return;
    }
    socket_->async_receive_from(boost::asio::buffer(buffer, capacity), sender_, std::move(handler));
}

bool TransceiverUDP::lastSenderIsPeer() const
{
    return sender_ == peerEndpoint() ||
           std::find(trustedSenders_.begin(), trustedSenders_.end(), sender_) != trustedSenders_.end();
}

void TransceiverUDP::trustLastSender()
{
    if (lastSenderIsPeer())
        return;
    if (trustedSenders_.size() == maxTrustedSenders)
        trustedSenders_.erase(trustedSenders_.begin());
    trustedSenders_.push_back(sender_);
    ZLOG_INFO << name() << " Peer now also answers from " << sender_;
}

void TransceiverUDP::trClose()
{
    boost::shared_ptr<Rendezvous> rendezvous;
    SocketPtr current;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        rendezvous = runningRendezvous_.lock();
        current = socket_;
    }
    if (rendezvous)
        rendezvous->cancel();
    if (state_.exchange(CLOSED) == CLOSED)
        return;
    ZLOG_INFO << "TransceiverUDP dtor closing UDP socket";
    boost::system::error_code ignored;
    current->cancel(ignored);
    current->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    current->close(ignored);
}

} // namespace zarvo
