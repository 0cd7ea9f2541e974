#include "support/stun_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zarvo_test {

using namespace zarvo::stun;

namespace {

sockaddr_in toSockaddr(const UdpEndpoint& endpoint)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port());
    address.sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
    return address;
}

// Longer datagrams are cut to this: STUN messages and the test device's
// packets are shorter.
constexpr size_t responderLongestDatagram = 2048;
// Batches taken from one readable socket before the others get their turn
// and a stop is noticed.
constexpr size_t responderBatchesPerWake = 8;

UdpEndpoint fromSockaddr(const sockaddr_in& address)
{
    return UdpEndpoint(boost::asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port));
}

} // namespace

StunResponder::StunResponder(const std::vector<UdpEndpoint>& endpoints)
{
    for (const UdpEndpoint& endpoint : endpoints) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = toSockaddr(endpoint);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd >= 0)
                ::close(fd);
            for (int open : sockets_)
                ::close(open);
            throw std::runtime_error("responder cannot bind");
        }
        sockets_.push_back(fd);
        endpoints_.push_back(fromSockaddr(address));
    }
    thread_ = std::thread([this] { run(); });
}

StunResponder::~StunResponder()
{
    stop_ = true;
    thread_.join();
    for (int fd : sockets_)
        ::close(fd);
}

void StunResponder::setScript(Script script)
{
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

std::vector<StunResponder::Received> StunResponder::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool StunResponder::waitFor(size_t count, std::chrono::milliseconds limit) const
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (received().size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return received().size() >= count;
}

void StunResponder::run()
{
    std::vector<pollfd> polled;
    for (int fd : sockets_)
        polled.push_back(pollfd{fd, POLLIN, 0});
    // What one readable socket gives at once, in one system call each time:
    // a bulk flow into the LAN test device's data socket costs no call per datagram.
    zarvo::udp::ReceiveBatch batch;
    while (!stop_) {
        if (::poll(polled.data(), polled.size(), 20) <= 0)
            continue;
        for (size_t i = 0; i < polled.size(); ++i) {
            if (!(polled[i].revents & POLLIN))
                continue;
            boost::system::error_code error;
            for (size_t batches = 0; batches < responderBatchesPerWake && !batch.fill(sockets_[i], error); ++batches)
                handleBatch(i, batch);
        }
    }
}

void StunResponder::handleBatch(size_t socket, zarvo::udp::ReceiveBatch& batch)
{
    std::vector<uint8_t> bytes(responderLongestDatagram);
    UdpEndpoint from;
    while (const boost::optional<size_t> size = batch.next(boost::asio::buffer(bytes), from)) {
        bytes.resize(*size);
        handleDatagram(socket, from, bytes);
        bytes.resize(responderLongestDatagram);
    }
    endBatch();
}

void StunResponder::handleDatagram(size_t socket, const UdpEndpoint& from, std::vector<uint8_t>& bytes)
{
    if (intercepted(socket, from, bytes))
        return;
    Received received{std::chrono::steady_clock::now(), socket, from, bytes, StunMessage()};
    received.message.decode(bytes);
    Script script;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(received);
        script = script_;
    }
    if (!script)
        return;
    for (const Reply& reply : script(received))
        send(reply, received.from);
}

bool StunResponder::intercepted(size_t socket, const UdpEndpoint& from, std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> calling(interceptorCalls_);
    return interceptor_ && interceptor_(socket, from, bytes);
}

void StunResponder::endBatch()
{
    std::lock_guard<std::mutex> calling(interceptorCalls_);
    if (batchEnd_)
        batchEnd_();
}

void StunResponder::setInterceptor(Interceptor interceptor, BatchEnd batchEnd)
{
    std::lock_guard<std::mutex> calling(interceptorCalls_);
    interceptor_ = std::move(interceptor);
    batchEnd_ = std::move(batchEnd);
}

void StunResponder::send(const Reply& reply, const UdpEndpoint& to)
{
    if (reply.delay.count() > 0)
        std::this_thread::sleep_for(reply.delay);
    sendFrom(reply.socket, reply.bytes, to);
}

bool StunResponder::requestReceiveBuffer(size_t socket, int bytes)
{
    return ::setsockopt(sockets_.at(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

void StunResponder::sendFrom(size_t socket, const std::vector<uint8_t>& bytes, const UdpEndpoint& to)
{
    const sockaddr_in address = toSockaddr(to);
    ::sendto(sockets_.at(socket), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
             sizeof(address));
}

void StunResponder::sendAllFrom(size_t socket, const std::vector<std::vector<uint8_t>>& datagrams,
                                const UdpEndpoint& to)
{
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(datagrams.size());
    for (const std::vector<uint8_t>& datagram : datagrams)
        buffers.push_back(boost::asio::buffer(datagram));
    boost::system::error_code error;
    const size_t sent = zarvo::udp::sendDatagrams(sockets_.at(socket), buffers.data(), buffers.size(), to, error);
    // A full buffer: the rest wait for room, as a single send on this socket would.
    for (size_t k = sent; k < datagrams.size(); ++k)
        sendFrom(socket, datagrams[k], to);
}

std::vector<uint8_t> StunResponder::answer(const StunMessage& request, const std::vector<StunAttribute>& attributes,
                                           uint16_t type)
{
    StunMessage message;
    message.type_ = type;
    message.magicCookie_ = request.magicCookie_;
    message.transactionId_ = request.transactionId_;
    message.attributes_ = attributes;
    return message.encode();
}

StunAttribute StunResponder::address(uint16_t type, const UdpEndpoint& endpoint)
{
    const auto ip = endpoint.address().to_v4().to_bytes();
    return StunAttribute{type, {0, 1, uint8_t(endpoint.port() >> 8), uint8_t(endpoint.port()), ip[0], ip[1], ip[2], ip[3]}};
}

StunAttribute StunResponder::xorAddress(const UdpEndpoint& endpoint, const StunMessage& request)
{
    StunAttribute attribute = address(attributeXorMappedAddress, endpoint);
    const uint32_t cookie = request.magicCookie_;
    const uint8_t key[4] = {uint8_t(cookie >> 24), uint8_t(cookie >> 16), uint8_t(cookie >> 8), uint8_t(cookie)};
    attribute.value_[2] ^= key[0];
    attribute.value_[3] ^= key[1];
    for (size_t i = 0; i < 4; ++i)
        attribute.value_[4 + i] ^= key[i];
    return attribute;
}

} // namespace zarvo_test
