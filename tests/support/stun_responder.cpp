/*
 * Receives datagrams on a set of UDP sockets and answers them, all on one service thread. A
 * completed wait leads to batched reads, and each datagram goes to the interceptor first; one it
 * leaves is decoded, recorded and passed to the script, whose replies are sent before the next
 * datagram is handled. Test threads share the script and the record under one mutex and the
 * interceptor pair under another. Destruction first ends the waits on the service's thread,
 * because their handlers use the object.
 */
#include "support/stun_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <thread>

namespace zarvo_test {

using namespace zarvo::stun;

namespace {

// IPv4 only: to_v4 throws for an IPv6 endpoint. Port and address are turned from host to network
// byte order.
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
// Batches taken from one readable socket before the others get their turn.
constexpr size_t responderBatchesPerWake = 8;
// How long a send waits for room in a full send buffer before it drops the
// datagram: far longer than loopback takes to drain one.
constexpr int responderRoomWaitMs = 1000;

} // namespace

StunResponder::StunResponder(const std::vector<UdpEndpoint>& endpoints)
    : service_(zarvo::ZarvoIoService::createStarted("responder", 1))
{
    // Without a thread the handler that stopWaiting posts would never run, and its wait would not
    // end.
    if (service_->maxThreads() == 0)
        throw std::runtime_error("responder has no thread");
    sockets_.reserve(endpoints.size());
    for (const UdpEndpoint& endpoint : endpoints) {
        boost::asio::ip::udp::socket socket(service_->getIoService());
        boost::system::error_code error;
        socket.open(boost::asio::ip::udp::v4(), error);
        // Each step runs only if the one before succeeded, so the single check below covers open,
        // bind and local_endpoint. The last supplies the real port where port 0 was asked for.
        if (!error)
            socket.bind(endpoint, error);
        if (!error)
            endpoints_.push_back(socket.local_endpoint(error));
        if (error)
            throw std::runtime_error("responder cannot bind");
        sockets_.push_back(std::move(socket));
    }
    // Waits start only once all sockets are in place: handlers index sockets_ on the service's
    // thread, which must not meet a vector that is still growing.
    for (size_t socket = 0; socket < sockets_.size(); ++socket)
        awaitDatagrams(socket);
}

StunResponder::~StunResponder() { stopWaiting(); }

// Must not be called on the service's thread, which has to be free to run the posted handlers
// while this waits.
void StunResponder::stopWaiting()
{
    std::promise<void> stopped;
    boost::asio::io_context& io = service_->getIoService();
    boost::asio::post(io, [this, &io, &stopped] {
        stopping_ = true;
        boost::system::error_code ignored;
        for (boost::asio::ip::udp::socket& socket : sockets_)
            socket.cancel(ignored);
        // On the one thread, after the cancelled waits' handlers and any
        // completion queued before this one.
        boost::asio::post(io, [&stopped] { stopped.set_value(); });
    });
    stopped.get_future().wait();
}

// A script already copied for a datagram may still be running after this returns, unlike a
// replaced interceptor.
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

// Polls every 2 ms, copying the record each time. Datagrams the interceptor took do not count. The
// check after the loop catches arrivals during the last sleep and makes a zero limit a plain test.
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

void StunResponder::awaitDatagrams(size_t socket)
{
    sockets_[socket].async_wait(boost::asio::ip::udp::socket::wait_read,
                                [this, socket](const boost::system::error_code& error) {
                                    // A wait that completed just before the cancel carries no
                                    // error, so stopping_ is needed as well. After an error the
                                    // wait is not renewed.
                                    if (!error && !stopping_)
                                        receiveFrom(socket);
                                });
}

// A wait completes when datagrams arrive, not while some are left unread,
// so the socket is read until it has none before the next wait; after a
// share of batches the other sockets and the service's timers go first.
void StunResponder::receiveFrom(size_t socket)
{
    boost::system::error_code error;
    for (size_t batches = 0; batches < responderBatchesPerWake; ++batches) {
        // All sockets share batch_, so handleBatch empties it before the next fill.
        if (batch_.fill(sockets_[socket].native_handle(), error)) {
            awaitDatagrams(socket);
            return;
        }
        handleBatch(socket);
    }
    // Posting puts the ninth batch behind handlers already queued. A stop may come in between,
    // hence the new look at stopping_.
    boost::asio::post(service_->getIoService(), [this, socket] {
        if (!stopping_)
            receiveFrom(socket);
    });
}

void StunResponder::handleBatch(size_t socket)
{
    std::vector<uint8_t> bytes(responderLongestDatagram);
    UdpEndpoint from;
    while (const boost::optional<size_t> size = batch_.next(boost::asio::buffer(bytes), from)) {
        // Cut to the datagram's size for the handlers, then grown back to full length, so that a
        // short datagram, or an interceptor that moved the bytes out, does not shrink the room for
        // the next.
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
    // The result of decoding is not checked: a datagram that is not STUN is recorded and given to
    // the script too.
    received.message.decode(bytes);
    Script script;
    {
        // The record is made before the script runs, so a test that sees a reply also finds its
        // request. The script is copied and called outside the lock, so it may itself call
        // received() or setScript().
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
    // Held during the call, which is what lets setInterceptor wait for a running one. The mutex is
    // not recursive, so neither callback may call setInterceptor.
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
    // Sleeps on the service's thread, so delays add up and hold back receiving: two replies of 50
    // ms each leave after about 50 and 100 ms.
    if (reply.delay.count() > 0)
        std::this_thread::sleep_for(reply.delay);
    sendFrom(reply.socket, reply.bytes, to);
}

bool StunResponder::requestReceiveBuffer(size_t socket, int bytes)
{
    // Success means the request was taken, not that the size is exact: Linux caps it at a system
    // limit and doubles the value for its own overhead.
    return ::setsockopt(sockets_.at(socket).native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// Waits for room as a blocking socket would: the waits for datagrams made
// the socket non-blocking.
void StunResponder::sendFrom(size_t socket, const std::vector<uint8_t>& bytes, const UdpEndpoint& to)
{
    const int descriptor = sockets_.at(socket).native_handle();
    const sockaddr_in address = toSockaddr(to);
    const auto sendOnce = [&] {
        return ::sendto(descriptor, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                        sizeof(address)) >= 0;
    };
    // A datagram goes whole or not at all, so any result from 0 up is a success, even for an empty
    // one. Errors other than a full buffer drop it silently.
    if (sendOnce() || (errno != EAGAIN && errno != EWOULDBLOCK))
        return;
    pollfd room{descriptor, POLLOUT, 0};
    if (::poll(&room, 1, responderRoomWaitMs) > 0)
        sendOnce();
}

void StunResponder::sendAllFrom(size_t socket, const std::vector<std::vector<uint8_t>>& datagrams,
                                const UdpEndpoint& to)
{
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(datagrams.size());
    for (const std::vector<uint8_t>& datagram : datagrams)
        buffers.push_back(boost::asio::buffer(datagram));
    boost::system::error_code error;
    // The count is of datagrams from the front: if 6 of 10 went, the loop sends those at index 6
    // to 9 singly, and the order holds.
    const size_t sent =
        zarvo::udp::sendDatagrams(sockets_.at(socket).native_handle(), buffers.data(), buffers.size(), to, error);
    // A full buffer: the rest wait for room, as a single send on this socket would.
    for (size_t k = sent; k < datagrams.size(); ++k)
        sendFrom(socket, datagrams[k], to);
}

std::vector<uint8_t> StunResponder::answer(const StunMessage& request, const std::vector<StunAttribute>& attributes,
                                           uint16_t type)
{
    StunMessage message;
    message.type_ = type;
    // Cookie and transaction id are copied from the request, as a STUN client matches a response
    // by them.
    message.magicCookie_ = request.magicCookie_;
    message.transactionId_ = request.transactionId_;
    message.attributes_ = attributes;
    return message.encode();
}

StunAttribute StunResponder::address(uint16_t type, const UdpEndpoint& endpoint)
{
    const auto ip = endpoint.address().to_v4().to_bytes();
    // The value is a zero byte, family 1 for IPv4, the port high byte first, then the four address
    // bytes. Port 3478 (0x0D96) becomes 13, 150.
    return StunAttribute{type, {0, 1, uint8_t(endpoint.port() >> 8), uint8_t(endpoint.port()), ip[0], ip[1], ip[2], ip[3]}};
}

StunAttribute StunResponder::xorAddress(const UdpEndpoint& endpoint, const StunMessage& request)
{
    StunAttribute attribute = address(attributeXorMappedAddress, endpoint);
    const uint32_t cookie = request.magicCookie_;
    const uint8_t key[4] = {uint8_t(cookie >> 24), uint8_t(cookie >> 16), uint8_t(cookie >> 8), uint8_t(cookie)};
    // The port takes the cookie's upper 16 bits and the address all 32; the first two bytes stay
    // plain. With the standard cookie 0x2112A442, port 0x0D96 becomes 0x2C84.
    attribute.value_[2] ^= key[0];
    attribute.value_[3] ^= key[1];
    for (size_t i = 0; i < 4; ++i)
        attribute.value_[4 + i] ^= key[i];
    return attribute;
}

} // namespace zarvo_test
