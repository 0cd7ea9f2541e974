/*
 * Carries messages over one UDP socket. initialise creates the socket and run starts the io
 * service and the receiving, so initialise has to come first. Incoming datagrams pass through a
 * weak handler to handleNewUDPMessage, where the factory builds a message for the automata list.
 * The three sendMessage overloads differ only in how they obtain a buffer that outlives the call;
 * all end in iSendMessage.
 */
#include "framework/udpchannel.h"

#include "base/log.h"
#include "comm/packet/packet.h"
#include "framework/automatalist.h"
#include "framework/udpsocket.h"
#include "util/event.h"
#include "util/ip_converter.h"
#include "util/zarvo_io_service.h"
#include "util/zarvoendpoint.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/weak_ptr.hpp>

ZARVO_LOG_MODULE(MESSAGE);

namespace {

// Weak, so that a channel that is gone no longer gets datagrams while its
// socket's last receive still runs.
UDPSocket::ReceiveHandler handToChannelWhileItExists(const boost::weak_ptr<UDPChannel>& weakChannel)
{
    return [weakChannel](const unsigned char* bytes, std::size_t length,
                         const boost::asio::ip::udp::endpoint& sender) {
        // The locked pointer keeps the channel alive while the datagram is handled.
        if (const boost::shared_ptr<UDPChannel> channel = weakChannel.lock())
            channel->handleNewUDPMessage(bytes, length, sender);
    };
}

} // namespace

// initialise and handleNewUDPMessage call shared_from_this, which needs an owning
// boost::shared_ptr, as made here.
boost::shared_ptr<UDPChannel> UDPChannel::create(std::shared_ptr<AutomataList> automataList,
                                                 boost::shared_ptr<NetworkMessageFactory> factory)
{
    return boost::shared_ptr<UDPChannel>(new UDPChannel(std::move(automataList), std::move(factory)));
}

UDPChannel::UDPChannel(std::shared_ptr<AutomataList> automataList, boost::shared_ptr<NetworkMessageFactory> factory)
    : NetworkChannel(std::move(factory), std::move(automataList)),
      ioService_(std::make_shared<zarvo::ZarvoIoService>("udpchannel"))
{
}

UDPChannel::~UDPChannel()
{
    ZLOG_TRACE << "UDPChannel::~UDPChannel";
    // By now the weak pointer in the receive handler has expired, so a late datagram is dropped
    // rather than handed to a half-destroyed channel.
    close();
    socket_.reset(); // its asio object must not outlive the io service
    zarvo::ZarvoIoService::release(std::move(ioService_));
}

bool UDPChannel::initialise(int& reason)
{
    boost::shared_ptr<UDPSocket> socket = UDPSocket::createUDPSocket(
        localPort_, ioService_->getIoService(), handToChannelWhileItExists(shared_from_this()), reason);
    if (!socket) {
        ZLOG_ERROR << "Could not initialise a single socket. Failing.";
        // Replaces whatever reason the socket creation gave, so callers see a single code for this
        // failure.
        reason = zarvo::Event::UDP_SOCKET_CREATION_ERROR;
        return false;
    }
    boost::lock_guard<boost::mutex> lock(mutex_);
    socket_ = socket;
    reason = 0;
    return true;
}

bool UDPChannel::run()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    ioService_->start(1);
    // Without a socket the io service still starts and the result is still true.
    if (socket_)
        socket_->run();
    return true;
}

void UDPChannel::close()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (socket_)
        socket_->close();
}

void UDPChannel::stop()
{
    ZLOG_TRACE << "UDPChannel::stop";
    // close takes and releases mutex_ itself, so the io service is stopped with no lock held.
    close();
    ioService_->stop();
}

std::string UDPChannel::getName() const { return "UDPChannel"; }

bool UDPChannel::canSendMessage(const zarvo::Endpoint& destination)
{
    const boost::asio::ip::udp::endpoint udp = destination.endpointUdp();
    // Refuses only the unspecified IPv4 address with port 0; the same address with port 5000
    // passes, and so does any IPv6 address. is_v4 must be tested first, since to_v4 throws for an
    // IPv6 address.
    const bool unusable = udp.address().is_v4() && udp.address().to_v4().is_unspecified() && udp.port() == 0;
    return !unusable;
}

bool UDPChannel::sendMessage(const zarvo::Endpoint& destination, boost::shared_ptr<Message> message)
{
    uint32_t size = 0;
    // The cast crosses from Message to its second base and gives null for a message type that
    // cannot be sent as bytes. The size is used only when serialise has returned data.
    const boost::shared_ptr<unsigned char[]> data =
        serialise(message.get(), dynamic_cast<const SerializableMessage*>(message.get()), size);
    return data && iSendMessage(destination, data, size);
}

bool UDPChannel::sendMessage(const zarvo::Endpoint& destination, std::shared_ptr<zarvo::Packet> packet)
{
    // The pointer built below has a deleter that frees nothing but holds this owner, which keeps
    // the bytes alive until the last copy of the pointer is gone. The buffer must not be changed
    // before then.
    std::shared_ptr<zarvo::OBufferOwner> out = encodedBytes(packet);
    if (!out)
        return false;
    // The send shares the packet's own output buffer until it completes,
    // instead of sending a copy of it.
    const boost::shared_ptr<unsigned char[]> data(out->start(), [out](unsigned char*) {});
    return iSendMessage(destination, data, out->used());
}

bool UDPChannel::sendMessage(const zarvo::Endpoint& destination, const unsigned char* bytes, unsigned long length)
{
    // Copied because the caller may reuse its bytes as soon as this returns.
    const boost::shared_ptr<unsigned char[]> data = copyForSending(bytes, length);
    if (!data) {
        ZLOG_ERROR << "Could not allocate " << length << " bytes";
        return false;
    }
    return iSendMessage(destination, data, length);
}

bool UDPChannel::iSendMessage(const zarvo::Endpoint& destination, const boost::shared_ptr<unsigned char[]>& data,
                              std::size_t length)
{
    const boost::shared_ptr<UDPSocket> socket = socket_;
    if (!socket)
        return false;
    socket->sendMessage(destination.endpointUdp(), data, length);
    // True means the data was handed to the socket, not that it was sent or arrived.
    return true;
}

void UDPChannel::handleNewUDPMessage(const unsigned char* bytes, std::size_t length,
                                     const boost::asio::ip::udp::endpoint& sender)
{
    // Converted before the endpoint is made, so the factory and the log both see an IPv4 sender
    // wherever the address has an IPv4 form.
    const boost::asio::ip::udp::endpoint from = convertToIPv4EpIfPossible(sender);
    // The factory takes the one endpoint made per datagram.
    boost::shared_ptr<Message> message =
        messageFactory()->createMessage(bytes, length, zarvo::Endpoint(from, shared_from_this()));
    // A datagram the factory makes no message from is dropped without a log entry here.
    if (!message)
        return;
    ZLOG_DEBUG << getName() << ": Enqueue Message: Network from " << zarvo::Endpoint(from, shared_from_this())
               << " Length " << length;
    automataList()->sendMessage(std::move(message));
}

boost::asio::ip::udp::endpoint UDPChannel::convertToIPv4EpIfPossible(const boost::asio::ip::udp::endpoint& endpoint)
{
    const boost::optional<boost::asio::ip::address_v4> v4 = zarvo::IpConverter::convertToIpV4(endpoint.address());
    if (!v4)
        return endpoint;
    return boost::asio::ip::udp::endpoint(*v4, endpoint.port());
}

boost::asio::ip::udp::endpoint UDPChannel::localEndpoint() const
{
    const boost::shared_ptr<UDPSocket> socket = socket_;
    // Before initialise has stored a socket this is the default endpoint, unspecified IPv4 with
    // port 0, the very value canSendMessage refuses.
    return socket ? socket->localEndpoint() : boost::asio::ip::udp::endpoint();
}
