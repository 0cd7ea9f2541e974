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

#include <algorithm>
#include <limits>

ZARVO_LOG_MODULE(TRANSCEIVE);

namespace zarvo {

namespace {

// A device rebinds rarely; the oldest of more addresses is forgotten first.
constexpr size_t maxTrustedSenders = 8;

// What a stream DATA packet adds to its segment, with room to spare: the
// header with its tag, the WINDOW and SACK payloads, and the CRYPTO
// payload's head, code, IV, padding and integrity tag.
constexpr int streamDatagramOverhead = 160;
// Linux reports twice the buffer size it allows for data.
constexpr int reportedPerGrantedByte = 2;

// Datagrams a socket may have to hold at once for each segment of a stream
// window: the peer's segment and the ACK of one of ours, as when a tunnel
// carries data both ways. The system charges an ACK as a buffer of its own,
// not by its few bytes, so it counts as a whole datagram here.
constexpr int64_t datagramsPerWindowSegment = 2;

// The stream window of the engine times the largest datagram a segment
// makes, for every datagram per segment: a whole window of segments sent at
// once, with the ACKs of a window of ours, fits in the socket's buffers
// instead of being dropped by the system.
int streamWindowBytes()
{
    const Configuration& configuration = *Configuration::instance;
    const int64_t segments = std::max<int32_t>(configuration.streamDefaultWindowSize(false), 1);
    const int64_t datagram = std::max<int32_t>(configuration.streamDefaultPacketSize(false), 0) + streamDatagramOverhead;
    return static_cast<int>(
        std::min<int64_t>(segments * datagram * datagramsPerWindowSegment, std::numeric_limits<int>::max() / 2));
}

std::atomic<bool> smallBuffersReported{false};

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

boost::shared_ptr<TransceiverUDP> TransceiverUDP::create(const std::string& name, bool tagSupported,
                                                         const UdpEndpoint& device)
{
    auto transceiver = own(new TransceiverUDP(name, tagSupported, true, 0));
    transceiver->peer_ = device;
    // The connection's packets are taken and handled on a thread of its own.
    transceiver->receiving_ = ZarvoIoService::createOwnReactor("FramingReceive");
    transceiver->socket_ = std::make_shared<udp::socket>(transceiver->receiving_);
    boost::system::error_code error;
    if (transceiver->socket_->open_ipv4(error) || transceiver->socket_->bind_port(0, error))
        ZLOG_ERROR << "Failed to open udp socket.";
    else
        transceiver->sizeBuffersForWindow(transceiver->socket_);
    return transceiver;
}

Framing::connect_t TransceiverUDP::connType() const { return Framing::connect_t(local_ | 4); }

TransceiverUDP::SocketPtr TransceiverUDP::socket() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_;
}

void TransceiverUDP::sizeBuffersForWindow(const SocketPtr& socket) const
{
    const int wanted = streamWindowBytes();
    boost::system::error_code error;
    int sendSize = 0;
    int receiveSize = 0;
    socket->requestBufferSizes(wanted, wanted, error);
    socket->bufferSizes(sendSize, receiveSize, error);
    const int granted = std::min(sendSize, receiveSize) / reportedPerGrantedByte;
    if (granted < wanted && !smallBuffersReported.exchange(true))
        ZLOG_WARN << name() << " UDP socket buffers hold " << granted << " bytes, a stream window needs " << wanted
                  << " (send " << sendSize << ", receive " << receiveSize
                  << " as the system reports them; see net.core.wmem_max and rmem_max)";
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

std::shared_ptr<ZarvoIoService> TransceiverUDP::receivingService() const
{
    return receiving_ ? receiving_ : Transceiver::receivingService();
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
        boost::asio::post(ZarvoIoServiceSingleton::instance(),
                          [handler] { handler(make_error_code(ZarvoErrc::success)); });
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
        handler(error ? error : make_error_code(ZarvoErrc::rendezvousFailed));
        return;
    }
    sizeBuffersForWindow(socket());
    state_ = CONNECTED;
    ZLOG_INFO << name() << " Rendezvous succeded with peer " << peerEndpoint() << " statistics " << *stats;
    handler(error);
}

int32_t TransceiverUDP::trSendPacket(std::shared_ptr<Packet> packet)
{
    trQueuePacket(std::move(packet));
    trSendQueued();
    return SEND_ACCEPTED;
}

int32_t TransceiverUDP::trQueuePacket(std::shared_ptr<Packet> packet)
{
    if (PacketLogUtil::bytesLogged()) {
        std::unique_lock<std::mutex> lock(mutex_);
        const SocketPtr current = socket_;
        const UdpEndpoint peer = peer_;
        lock.unlock();
        logSent(current, peer, *packet);
    }
    std::lock_guard<HeldDatagrams::Mutex> sending(sendMutex_);
    held_.add(std::move(packet));
    return SEND_ACCEPTED;
}

void TransceiverUDP::trSendQueued()
{
    HeldDatagrams::Lock sending(sendMutex_);
    held_.send(sending);
}

void TransceiverUDP::holdSends()
{
    std::lock_guard<HeldDatagrams::Mutex> sending(sendMutex_);
    held_.hold();
}

void TransceiverUDP::releaseSends()
{
    HeldDatagrams::Lock sending(sendMutex_);
    held_.release(sending);
}

void TransceiverUDP::sendHeld(const HeldDatagrams::Packets& packets, const HeldDatagrams::Datagrams& datagrams)
{
    SocketPtr current;
    UdpEndpoint peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current = socket_;
        peer = peer_;
    }
    size_t sent = 0;
    if (queuedSends_ == 0) {
        boost::system::error_code error;
        sent = current->send_batch(datagrams.data(), datagrams.size(), peer, error);
    }
    // None during the last owner's close: what the socket did not take is dropped.
    const boost::shared_ptr<TransceiverUDP> self = sent < datagrams.size() ? weak_from_this().lock() : nullptr;
    for (size_t k = sent; self && k < datagrams.size(); ++k) {
        ++queuedSends_;
        current->async_send_to(datagrams[k], peer, [self, packet = packets[k]](const boost::system::error_code&, size_t) {
            self->queuedSendDone();
        });
    }
}

void TransceiverUDP::queuedSendDone() { --queuedSends_; }

void TransceiverUDP::logSent(const SocketPtr& socket, const UdpEndpoint& peer, const Packet& packet) const
{
    boost::system::error_code error;
    const uint16_t localPort = socket->local_endpoint(error).port();
    const auto& out = packet.getOBuffer();
    PacketLogUtil::logSender(error ? 0 : localPort, peer, out->start(), out->used());
}

void TransceiverUDP::asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        boost::asio::post(ZarvoIoServiceSingleton::instance(),
                          [handler] { handler(make_error_code(ZarvoErrc::stopped), 0); });
        return;
    }
    if (const boost::optional<size_t> length = received_.next(boost::asio::buffer(buffer, capacity), sender_)) {
        deferReceived(socket_->context(), std::move(handler), boost::system::error_code(), *length);
        return;
    }
    socket_->async_receive_from(boost::asio::buffer(buffer, capacity), sender_, ContinuedReceive{std::move(handler)});
}

boost::optional<unsigned long> TransceiverUDP::recvWaitingPacket(unsigned char* buffer, uint64_t capacity)
{
    // What a batch still holds is not delivered after a close, as the socket would not.
    if (state_ == CLOSED)
        return boost::none;
    if (received_.empty()) {
        boost::system::error_code error;
        if (socket()->receive_waiting_batch(received_, error))
            return boost::none;
    }
    const boost::optional<size_t> length = received_.next(boost::asio::buffer(buffer, capacity), sender_);
    if (!length)
        return boost::none;
    return *length;
}

bool TransceiverUDP::lastSenderIsPeer() const
{
    // The peer is read without the lock: it is only replaced before the
    // connect handler runs, and every receive starts under the lock after it.
    return sender_ == peer_ ||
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
    {
        HeldDatagrams::Lock sending(sendMutex_);
        held_.sendNow(sending);
    }
    if (state_.exchange(CLOSED) == CLOSED)
        return;
    ZLOG_INFO << "TransceiverUDP dtor closing UDP socket";
    boost::system::error_code ignored;
    current->cancel(ignored);
    current->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    current->close(ignored);
}

} // namespace zarvo
