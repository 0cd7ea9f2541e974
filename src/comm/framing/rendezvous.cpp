#include "comm/framing/rendezvous.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/logutil.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "util/ip_converter.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

using boost::asio::ip::address_v4;

// Probes of the target set go once a second.
constexpr int probeIntervalMs = 1000;
// The first probe and the first port guesses go out almost at once.
constexpr int firstProbeMs = 5;
// Port guessing: ten random ports of the device's global address every 50 ms.
constexpr int portGuessIntervalMs = 50;
constexpr int portGuessesPerRound = 10;
// Random ports from 1024 up; 64500 keeps them below 65524.
constexpr int portGuessSpan = 64500;
constexpr int portGuessFirst = 1024;
// A reply sent shortly before the time-out may already have concluded the
// attempt on the other side, which then takes the direct path; its confirm
// is waited for until a probe interval after the reply, or the two sides
// would settle on different paths and neither would hear the other. While
// it is awaited no new exchange starts: no probe, no reply leaves.
constexpr std::chrono::milliseconds confirmWait(probeIntervalMs);
// Socket guessing: one more local socket every 20 ms.
constexpr int socketGuessIntervalMs = 20;
// The NAT type byte of a symmetric NAT, compared as a whole byte.
constexpr uint8_t symmetricNat = 7;
// Socket guessing leaves this share of the process's descriptors, and at
// least the floor, to the rest of the process: the relay that takes over
// when no guess meets, the data phase, the log, the program around the
// library. Guessing that takes them all makes every one of those fail.
constexpr rlim_t descriptorReserveShare = 4;
constexpr rlim_t descriptorReserveFloor = 16;

const Rendezvous::UdpEndpoint noEndpoint(address_v4::any(), 0);


// Descriptors are handed out lowest first, so every number below this one
// is taken: it tells how few are left.
bool intoDescriptorReserve(int descriptor)
{
    rlimit limit{};
    if (descriptor < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    const rlim_t reserve = std::max(descriptorReserveFloor, limit.rlim_cur / descriptorReserveShare);
    return rlim_t(descriptor) + reserve >= limit.rlim_cur;
}

bool isAnyV4(const boost::asio::ip::address& address)
{
    return address.is_v4() && address.to_v4() == address_v4::any();
}

// The statistics carry an IPv4 address wherever the socket reported one as IPv6.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address)
{
    const auto v4 = IpConverter::convertToIpV4(address);
    return v4 ? boost::asio::ip::address(*v4) : address;
}

} // namespace

Rendezvous::Rendezvous(std::string name, uint32_t sessionPart)
    : name_(std::move(name)),
      sessionPart_(sessionPart),
      chosenEndpoint_(noEndpoint),
      stats_(boost::make_shared<RendezvousStats>()),
      connectTimer_(ZarvoIoServiceSingleton::instance()),
      socketGuessTimer_(ZarvoIoServiceSingleton::instance()),
      portGuessTimer_(ZarvoIoServiceSingleton::instance()),
      probeTimer_(ZarvoIoServiceSingleton::instance())
{
}

Rendezvous::~Rendezvous()
{
    Lock lock(mutex_);
    closeSocketsLocked();
}

void Rendezvous::asyncConnect(const SocketPtr& mainSocket, const IPXdata& client, const IPXdata& device,
                              Callback callback)
{
    bool guessSockets = false;
    bool guessPorts = false;
    {
        Lock lock(mutex_);
        callback_ = std::move(callback);
        mainSocket_ = mainSocket;
        sockets_.insert(mainSocket);
        deviceGlobal_ = device.Global();
        ownAddress_ = plainAddress(client.Private().address());
        if (!isAnyV4(deviceGlobal_.address())) {
            guessSockets = client.typeNAT() == symmetricNat;
            guessPorts = device.typeNAT() == symmetricNat;
        }
        stats_->rendezvousType = guessSockets || guessPorts;
        stats_->clientNatType = client.typeNAT();
        stats_->deviceNatType = device.typeNAT();
        if (!isAnyV4(device.Global().address()))
            targets_.insert(device.Global());
        if (!isAnyV4(device.Private().address()))
            targets_.insert(device.Private());
        state_ = CONNECTING;
    }
    ZLOG_TRACE << "Rendezvous connect ipxMe " << unsigned(client.typeNAT()) << " ipxPeer "
               << unsigned(device.typeNAT()) << " openManySockets: " << guessSockets
               << " openManyPorts: " << guessPorts;

    arm(connectTimer_, Configuration::instance->rendezvousTimeout(false), &Rendezvous::connectTimeout);
    if (guessPorts)
        arm(portGuessTimer_, firstProbeMs, &Rendezvous::openManyPortsTimer);
    if (guessSockets)
        arm(socketGuessTimer_, socketGuessIntervalMs, &Rendezvous::openManySocketsTimer);
    arm(probeTimer_, firstProbeMs, &Rendezvous::sendRendezvousPacketsTimer);
    startRecv(mainSocket);
}

void Rendezvous::arm(boost::asio::steady_timer& timer, int milliseconds,
                     void (Rendezvous::*handler)(const boost::system::error_code&))
{
    Lock lock(mutex_);
    if (stopped_)
        return;
    timer.expires_after(std::chrono::milliseconds(milliseconds));
    auto self = shared_from_this();
    timer.async_wait([self, handler](const boost::system::error_code& error) { (self.get()->*handler)(error); });
}

void Rendezvous::cancel()
{
    stop();
    deliver(ZarvoErrc::rendezvousFailed);
}

void Rendezvous::stop()
{
    Lock lock(mutex_);
    stopLocked();
}

void Rendezvous::stopLocked()
{
    stopped_ = true;
    // Under the mutex, so that no handler re-arms a timer after its cancel.
    connectTimer_.cancel();
    socketGuessTimer_.cancel();
    portGuessTimer_.cancel();
    probeTimer_.cancel();
    closeSocketsLocked();
}

void Rendezvous::closeSocketsLocked()
{
    for (const SocketPtr& socket : sockets_) {
        boost::system::error_code error;
        socket->close(error);
        if (error)
            ZLOG_ERROR << "Could not close socket" << error.message();
    }
}

void Rendezvous::deliver(ZarvoErrc code)
{
    Lock lock(mutex_);
    if (!callback_)
        return;
    Callback callback;
    callback.swap(callback_);
    const boost::system::error_code error = make_error_code(code);
    boost::asio::post(ZarvoIoServiceSingleton::instance(), [callback, error] { callback(error); });
}

Rendezvous::SocketPtr Rendezvous::chosenSocket() const
{
    Lock lock(mutex_);
    return chosenSocket_;
}

Rendezvous::UdpEndpoint Rendezvous::chosenEndpoint() const
{
    Lock lock(mutex_);
    return chosenEndpoint_;
}

Rendezvous::state_t Rendezvous::state() const
{
    Lock lock(mutex_);
    return state_;
}

bool Rendezvous::timerMayWork(const boost::system::error_code& error)
{
    if (error)
        return false;
    Lock lock(mutex_);
    return startsExchangesLocked();
}

bool Rendezvous::startsExchangesLocked() const { return state_ == CONNECTING && !stopped_ && !confirmAwaited_; }

void Rendezvous::connectTimeout(const boost::system::error_code& error)
{
    if (error)
        return;
    std::chrono::milliseconds wait{};
    {
        // Decided under the lock that concludes: a datagram that concluded
        // the attempt first delivers its success, and none concludes after.
        Lock lock(mutex_);
        if (state_ == CONNECTED || stopped_)
            return;
        wait = startConfirmWaitLocked();
        if (wait.count() == 0)
            stopLocked();
    }
    if (wait.count() > 0)
        arm(connectTimer_, static_cast<int>(wait.count()), &Rendezvous::connectTimeout);
    else
        deliver(ZarvoErrc::rendezvousFailed);
}

std::chrono::milliseconds Rendezvous::startConfirmWaitLocked()
{
    if (confirmAwaited_ || !lastReply_)
        return {};
    confirmAwaited_ = true;
    const auto since = Clock::now() - *lastReply_;
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(confirmWait - since, Clock::duration::zero()));
}

void Rendezvous::sendRendezvousPacketsTimer(const boost::system::error_code& error)
{
    if (!timerMayWork(error))
        return;
    for (const UdpEndpoint& target : targets_)
        sendRendezvous(mainSocket_, PROBE, target, noEndpoint);
    arm(probeTimer_, probeIntervalMs, &Rendezvous::sendRendezvousPacketsTimer);
}

void Rendezvous::openManyPortsTimer(const boost::system::error_code& error)
{
    if (!timerMayWork(error))
        return;
    for (int i = 0; i < portGuessesPerRound; ++i) {
        const auto port = static_cast<uint16_t>(std::rand() % portGuessSpan + portGuessFirst);
        if (!sendRendezvous(mainSocket_, PROBE, UdpEndpoint(deviceGlobal_.address(), port), noEndpoint,
                            &RendezvousStats::portsOpened))
            return;
    }
    arm(portGuessTimer_, portGuessIntervalMs, &Rendezvous::openManyPortsTimer);
}

void Rendezvous::openManySocketsTimer(const boost::system::error_code& error)
{
    if (error)
        return;
    {
        Lock lock(mutex_);
        const auto limit = static_cast<size_t>(std::max(0, Configuration::instance->socketsForSymNatTraversal(false)));
        if (!startsExchangesLocked() || sockets_.size() >= limit)
            return;
    }
    const SocketPtr socket = createSocket();
    if (!socket)
        return;
    if (!sendRendezvous(socket, PROBE, deviceGlobal_, noEndpoint, &RendezvousStats::socketsOpened))
        return;
    arm(socketGuessTimer_, socketGuessIntervalMs, &Rendezvous::openManySocketsTimer);
    startRecv(socket);
}

Rendezvous::SocketPtr Rendezvous::createSocket()
{
    auto socket = std::make_shared<udp::socket>(ZarvoIoServiceSingleton::instance());
    // Opened under the mutex, so that stop() cannot pass between the open and
    // the insertion and leave the socket open.
    Lock lock(mutex_);
    if (stopped_)
        return {};
    boost::system::error_code error;
    if (socket->open_ipv4(error) || socket->bind_port(0, error)) {
        ZLOG_ERROR << "Could not open udp socket" << error.message();
        return {};
    }
    if (intoDescriptorReserve(socket->descriptor())) {
        ZLOG_WARN << "Socket guessing ends with " << sockets_.size()
                  << " sockets: the next would take descriptors the process keeps in reserve";
        socket->close(error);
        return {};
    }
    sockets_.insert(socket);
    return socket;
}

void Rendezvous::startRecv(const SocketPtr& socket)
{
    Lock lock(mutex_);
    if (state_ != CONNECTING || stopped_)
        return;
    auto buffer = std::make_shared<ReceiveBuffer>();
    auto sender = std::make_shared<UdpEndpoint>(noEndpoint);
    auto self = shared_from_this();
    socket->async_receive_from(boost::asio::buffer(*buffer), *sender,
                               [self, socket, buffer, sender](const boost::system::error_code& error, size_t length) {
                                   self->packetReceived(error, length, socket, buffer, sender);
                               });
}

void Rendezvous::packetReceived(const boost::system::error_code& error, size_t length, const SocketPtr& socket,
                                const std::shared_ptr<ReceiveBuffer>& buffer,
                                const std::shared_ptr<UdpEndpoint>& sender)
{
    if (error)
        return;
    {
        Lock lock(mutex_);
        if (state_ != CONNECTING || stopped_)
            return;
    }
    Packet packet(gsl::span<const uint8_t>(buffer->data(), length), Endpoint());
    packet.readPayloads();
    PacketLogUtil::logReceiver(0, *sender, packet);
    if (!packet.isValid()) {
        ZLOG_DEBUG << name_ << " !valid";
        startRecv(socket);
        return;
    }
    if (packet.nsiSP() != sessionPart_) {
        ZLOG_DEBUG << name_ << " pck->nsiSP() != con.spnsi";
        startRecv(socket);
        return;
    }
    if (fromOwnSocket(*sender)) {
        ZLOG_DEBUG << name_ << " own datagram from " << *sender;
        startRecv(socket);
        return;
    }
    rendezvousEvent(socket, *sender, packet);
    if (state() != CONNECTED) {
        startRecv(socket);
        return;
    }
    stop();
    deliver(ZarvoErrc::success);
}

// An endpoint of the device may name this host: a loopback address (a
// device whose route to its STUN server runs over loopback announces one),
// or our own private address (two LANs numbered alike). When its port is
// that of one of our sockets, our probe lands there with our own session
// part; answered, our own reply would conclude the attempt with ourselves,
// while the device, which heard nothing, takes the relay. Our sockets are
// bound to every address of the host, so no other socket here sends from
// their ports.
bool Rendezvous::fromOwnSocket(const UdpEndpoint& sender) const
{
    const boost::asio::ip::address address = plainAddress(sender.address());
    Lock lock(mutex_);
    if (!address.is_loopback() && address != ownAddress_)
        return false;
    return std::any_of(sockets_.begin(), sockets_.end(), [&sender](const SocketPtr& socket) {
        boost::system::error_code error;
        const uint16_t port = socket->local_endpoint(error).port();
        return !error && port == sender.port();
    });
}

bool Rendezvous::rendezvousEvent(const SocketPtr& socket, const UdpEndpoint& sender, const Packet& packet)
{
    std::shared_ptr<Payload> container;
    const std::shared_ptr<Payload> first = packet.getPayload(Payload::EP, container, 0);
    UdpEndpoint firstEndpoint;
    if (!first || !first->getEP(&firstEndpoint)) {
        ZLOG_DEBUG << name_ << " No EP(1)";
        return false;
    }
    const std::shared_ptr<Payload> second = packet.getPayload(Payload::EP, container, 1);
    UdpEndpoint reported = noEndpoint;
    if (!second || !second->getEP(&reported))
        reported = noEndpoint;
    if (!second)
        ZLOG_DEBUG << name_ << " RENDEZVOUS Content: " << firstEndpoint;

    switch (packet.sequence()) {
    case PROBE:
        sendRendezvous(socket, REPLY, sender, reported);
        break;
    case REPLY:
        concludeConnection(socket, sender, encodedRendezvous(CONFIRM, sender, reported));
        break;
    case CONFIRM:
        concludeConnection(socket, sender, nullptr);
        break;
    default:
        ZLOG_ERROR << "Received packet with invalid sequence number." << packet.sequence();
        break;
    }
    return true;
}

void Rendezvous::concludeConnection(const SocketPtr& socket, const UdpEndpoint& endpoint,
                                    const std::shared_ptr<Packet>& confirm)
{
    Lock lock(mutex_);
    ZLOG_TRACE << "concludeConnection called " << endpoint;
    // A datagram handled while the attempt times out must not win on a
    // socket that stop() is closing.
    if (state_ == CONNECTED || stopped_)
        return;
    state_ = CONNECTED;
    sockets_.erase(socket);
    chosenSocket_ = socket;
    chosenEndpoint_ = endpoint;
    stats_->deviceAddress = plainAddress(endpoint.address());
    if (confirm)
        sendLocked(socket, *confirm, endpoint);
}

bool Rendezvous::sendRendezvous(const SocketPtr& socket, uint16_t sequence, const UdpEndpoint& destination,
                                const UdpEndpoint& reported, int32_t RendezvousStats::*counter)
{
    const auto packet = encodedRendezvous(sequence, destination, reported);
    // Counted under the lock that lets the packet out: once the attempt has
    // stopped, the statistics no longer change.
    Lock lock(mutex_);
    if (!startsExchangesLocked())
        return false;
    if (counter)
        ++(stats_.get()->*counter);
    if (sequence == REPLY)
        lastReply_ = Clock::now();
    sendLocked(socket, *packet, destination);
    return true;
}

std::shared_ptr<Packet> Rendezvous::encodedRendezvous(uint16_t sequence, const UdpEndpoint& destination,
                                                      const UdpEndpoint& reported) const
{
    auto packet = std::make_shared<Packet>(2, Header::U_CONNECT, NSI{0, sessionPart_, 0}, sequence, 0);
    packet->insertPayload(std::make_shared<PayloadEP>(destination));
    if (sequence != PROBE)
        packet->insertPayload(std::make_shared<PayloadEP>(reported));
    if (sequence == CONFIRM) {
        const auto interval = static_cast<uint32_t>(Configuration::instance->microKeepAliveInterval(false));
        const uint8_t bytes[4] = {uint8_t(interval >> 24), uint8_t(interval >> 16), uint8_t(interval >> 8),
                                  uint8_t(interval)};
        packet->insertPayload(std::make_shared<PayloadNonce>(sizeof bytes, bytes));
    }
    packet->encode();
    return packet;
}

void Rendezvous::sendLocked(const SocketPtr& socket, const Packet& packet, const UdpEndpoint& destination)
{
    ZLOG_TRACE << "Sending on socket " << static_cast<const void*>(socket.get()) << " rendezvous seq "
               << packet.sequence() << " to " << destination;
    PacketLogUtil::logSender(0, destination, packet, false);
    const auto& out = packet.getOBuffer();
    // The buffer lives as long as the send: the completion holds its owner.
    socket->async_send_to(boost::asio::buffer(out->start(), out->used()), destination,
                          [out](const boost::system::error_code& error, size_t) { rendezvousPacketSent(error); });
}

void Rendezvous::rendezvousPacketSent(const boost::system::error_code& error)
{
    if (error)
        ZLOG_ERROR << "Cannot send packet " << error.message();
}

} // namespace zarvo
