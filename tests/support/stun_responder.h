// A scripted STUN server for tests: UDP sockets on loopback addresses that
// record every datagram and answer as the test's script says, from any of
// its sockets. It runs on an io service of one thread of its own until
// destroyed.
#pragma once

#include "util/stun/stun_message.h"
#include "util/udp_socket.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo_test {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

inline UdpEndpoint udpEndpoint(const char* address, uint16_t port)
{
    return UdpEndpoint(boost::asio::ip::make_address(address), port);
}

class StunResponder
{
public:
    struct Received
    {
        std::chrono::steady_clock::time_point at;
        size_t socket; // index of the receiving socket
        UdpEndpoint from;
        std::vector<uint8_t> bytes;
        zarvo::stun::StunMessage message; // decoded bytes
    };
    struct Reply
    {
        size_t socket; // index of the sending socket
        std::vector<uint8_t> bytes;
        std::chrono::milliseconds delay{0};
    };
    using Script = std::function<std::vector<Reply>(const Received&)>;
    // Sees each datagram first; one it takes is neither recorded nor
    // scripted, so a bulk flow through a socket costs no memory here.
    using Interceptor = std::function<bool(size_t socket, const UdpEndpoint& from, std::vector<uint8_t>& bytes)>;
    // Runs after each batch of datagrams that one socket gave at once has
    // been seen, on the same thread: an interceptor that keeps what it takes
    // hands it on then, a batch together.
    using BatchEnd = std::function<void()>;

    // Binds one socket per endpoint (port 0: the system chooses), in the
    // calling thread's network namespace. Answers nothing until a script is set.
    explicit StunResponder(const std::vector<UdpEndpoint>& endpoints);
    ~StunResponder();
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    UdpEndpoint endpoint(size_t socket) const { return endpoints_.at(socket); }
    void setScript(Script script);
    // Once it returns, the ones it replaced run no more: their owner may go.
    void setInterceptor(Interceptor interceptor, BatchEnd batchEnd = {});
    // Asks the system for a receive buffer of this many bytes on one socket;
    // false when it refuses.
    bool requestReceiveBuffer(size_t socket, int bytes);
    // Sends from one of its sockets, outside any script.
    void sendFrom(size_t socket, const std::vector<uint8_t>& bytes, const UdpEndpoint& to);
    // Sends several, oldest first, with as few system calls as the system allows.
    void sendAllFrom(size_t socket, const std::vector<std::vector<uint8_t>>& datagrams, const UdpEndpoint& to);
    std::vector<Received> received() const;
    // The service whose thread receives, answers and runs the interceptor:
    // what an interceptor hands on may complete and time on it too, with no
    // hand-over to another thread, as a device's one loop would.
    std::shared_ptr<zarvo::ZarvoIoService> service() const { return service_; }
    // Waits up to `limit` until `count` datagrams have arrived.
    bool waitFor(size_t count, std::chrono::milliseconds limit) const;

    // A Binding Success Response to `request` with the given attributes.
    static std::vector<uint8_t> answer(const zarvo::stun::StunMessage& request,
                                       const std::vector<zarvo::stun::StunAttribute>& attributes,
                                       uint16_t type = zarvo::stun::StunMessage::bindingSuccessResponse);
    // An address attribute, plain or XOR-ed with the key of `request`.
    static zarvo::stun::StunAttribute address(uint16_t type, const UdpEndpoint& endpoint);
    static zarvo::stun::StunAttribute xorAddress(const UdpEndpoint& endpoint,
                                                 const zarvo::stun::StunMessage& request);

private:
    void awaitDatagrams(size_t socket);
    void receiveFrom(size_t socket);
    // Ends the waits on the service's thread and returns once no handler of
    // theirs can run any more.
    void stopWaiting();
    // The datagrams batch_ holds, from that socket.
    void handleBatch(size_t socket);
    void handleDatagram(size_t socket, const UdpEndpoint& from, std::vector<uint8_t>& bytes);
    bool intercepted(size_t socket, const UdpEndpoint& from, std::vector<uint8_t>& bytes);
    void endBatch();
    void send(const Reply& reply, const UdpEndpoint& to);

    const std::shared_ptr<zarvo::ZarvoIoService> service_;
    // Non-blocking, as their waits on the service make them.
    std::vector<boost::asio::ip::udp::socket> sockets_;
    std::vector<UdpEndpoint> endpoints_;
    // What one readable socket gives at once, in one system call each time:
    // a bulk flow into the LAN test device's data socket costs no call per
    // datagram. The service's thread's.
    zarvo::udp::ReceiveBatch batch_;
    // Guards the interceptor and the batch end, and is held while they run.
    std::mutex interceptorCalls_;
    Interceptor interceptor_;
    BatchEnd batchEnd_;
    mutable std::mutex mutex_;
    Script script_;
    std::vector<Received> received_;
    // The service's thread's: set once the waits end.
    bool stopping_ = false;
};

} // namespace zarvo_test
