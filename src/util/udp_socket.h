// udp::socket: the program's UDP socket. Opens one dual-stack IPv6 socket
// (IPv4 destinations go out as ::ffff: addresses) or falls back to IPv4, and
// lets any thread stop or close it while other threads start operations.
// Once stopped, every send and receive completes with "Zarvo errors" 2.
#pragma once

#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/optional.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace zarvo {
namespace udp {

// The most datagrams one batch system call (recvmmsg, sendmmsg) moves.
constexpr std::size_t batchDatagrams = 16;

// Datagrams taken from a socket by one system call and handed out one at a
// time, each with its sender, in the order they arrived. For one reader.
class ReceiveBatch
{
public:
    using endpoint_type = boost::asio::ip::udp::endpoint;
    using error_code = boost::system::error_code;
    // Room for the largest UDP datagram; the area is only reserved, the
    // system backs with memory only the pages datagrams are written to.
    static constexpr std::size_t slotBytes = 65536;

    ReceiveBatch();
    ~ReceiveBatch();
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    bool empty() const { return taken_ == count_; }
    // Takes what has already arrived on the descriptor, without waiting;
    // would_block when nothing has. Only when empty.
    error_code fill(int descriptor, error_code& ec);
    // The oldest datagram not yet handed out, copied into the buffer (cut to
    // its size, as a receive would); none when the batch is empty.
    boost::optional<std::size_t> next(boost::asio::mutable_buffer buffer, endpoint_type& sender);

private:
    std::unique_ptr<uint8_t[]> area_;
    std::array<endpoint_type, batchDatagrams> senders_;
    std::array<std::size_t, batchDatagrams> lengths_{};
    std::size_t count_ = 0;
    std::size_t taken_ = 0;
};

// Sends the datagrams to one destination with as few system calls as the
// system allows (sendmmsg), without waiting. A datagram the system refuses
// for another reason than a full buffer is dropped, as a single send's error
// would be ignored. The count handed to the system; would_block in `ec` when
// the buffer filled before all were.
// Each datagram leaves as one, not as part of a segmented send (UDP_SEGMENT),
// though that costs the system less than half as much per datagram: where
// the host rewrites a reply's source (the way back of a DNAT rule) and the
// outgoing link has no checksum offload, Linux 6.18 sends every datagram of
// a segmented send with a wrong checksum, and the peer drops them.
std::size_t sendDatagrams(int descriptor, const boost::asio::const_buffer* datagrams, std::size_t count,
                          const boost::asio::ip::udp::endpoint& destination, boost::system::error_code& ec);

class socket
{
public:
    using endpoint_type = boost::asio::ip::udp::endpoint;
    using error_code = boost::system::error_code;

    // The socket's handlers run on the workers of the given service.
    explicit socket(boost::asio::io_context& ioService);
    // Keeps the service alive until the socket itself is closed and destroyed.
    explicit socket(const std::shared_ptr<ZarvoIoService>& service);
    socket(const socket&) = delete;
    socket& operator=(const socket&) = delete;
    ~socket();

    // Each operation below returns the code it also stores in `ec`.
    // open, open_ipv4 and bind_port are for the owner, before it shares the socket.
    error_code open(error_code& ec);
    error_code open_ipv4(error_code& ec);
    // Binds the wildcard address of the open family; port 0 lets the system choose.
    error_code bind_port(uint16_t port, error_code& ec);
    endpoint_type local_endpoint(error_code& ec) const;
    // SO_SNDBUF and SO_RCVBUF as the system reports them; 0 on error.
    error_code bufferSizes(int& sendSize, int& receiveSize, error_code& ec);
    error_code cancel(error_code& ec);
    error_code shutdown(boost::asio::socket_base::shutdown_type what, error_code& ec);
    // Marks the socket stopped for good and cancels what is pending; the
    // descriptor stays open until close or destruction.
    error_code stopSendRecv(error_code& ec);
    error_code close(error_code& ec);
    bool isStopped() const;
    // The descriptor is open.
    bool is_open() const;
    // The descriptor's number, for what the system tells of it; -1 when not open.
    int descriptor() const;
    // The io service whose workers run the socket's handlers.
    boost::asio::io_context& context() const { return ioService_; }

    // The handler takes (error_code, bytes transferred) and always runs on a
    // worker of the socket's io service, never inside this call.
    template <typename ConstBuffers, typename Handler>
    void async_send_to(const ConstBuffers& buffers, const endpoint_type& destination, Handler&& handler)
    {
        const auto lock = lockUnlessStopped();
        if (stopped_) {
            postStopped(std::forward<Handler>(handler));
            return;
        }
        std::lock_guard<std::mutex> starting(startMutex_);
        socket_.async_send_to(buffers, deliverableDestination(destination), std::forward<Handler>(handler));
    }

    // Sends at once on the caller's thread and never blocks: a full send
    // buffer gives would_block. Goes straight to the system, past asio's
    // own state, so any thread may call it at any time; no handler is
    // posted. A send queued by async_send_to is not waited for.
    error_code send_to(boost::asio::const_buffer buffer, const endpoint_type& destination, error_code& ec);

    // Takes a datagram that has already arrived, on the caller's thread,
    // without waiting: would_block when none is there. For the one reader of
    // the socket, between its receives (no async_receive_from pending).
    std::size_t receive_waiting(boost::asio::mutable_buffer buffer, endpoint_type& sender, error_code& ec);
    // Like receive_waiting, but takes all that waits, up to a batch, with one system call.
    error_code receive_waiting_batch(ReceiveBatch& batch, error_code& ec);
    // Like send_to for several datagrams at once (sendDatagrams); the count sent.
    std::size_t send_batch(const boost::asio::const_buffer* datagrams, std::size_t count,
                           const endpoint_type& destination, error_code& ec);

    // Asks for these SO_SNDBUF and SO_RCVBUF sizes; bufferSizes then tells
    // what the system granted (Linux reports twice the size it allows for
    // data, up to twice net.core.wmem_max and rmem_max).
    error_code requestBufferSizes(int sendSize, int receiveSize, error_code& ec);

    // The sender is filled as the system reports it: on a dual-stack socket
    // an IPv4 sender appears as an IPv4-mapped IPv6 address.
    template <typename MutableBuffers, typename Handler>
    void async_receive_from(const MutableBuffers& buffers, endpoint_type& sender, Handler&& handler)
    {
        const auto lock = lockUnlessStopped();
        if (stopped_) {
            postStopped(std::forward<Handler>(handler));
            return;
        }
        std::lock_guard<std::mutex> starting(startMutex_);
        socket_.async_receive_from(buffers, sender, std::forward<Handler>(handler));
    }

private:
    // A shared lock on mutex_, or none once the socket is stopped. A stop
    // marks the socket before it waits for its exclusive lock, so that
    // operations started meanwhile keep off the lock: busy senders would
    // otherwise hand it on among themselves and keep the stop waiting.
    boost::shared_lock<boost::shared_mutex> lockUnlessStopped() const
    {
        boost::shared_lock<boost::shared_mutex> lock(mutex_, boost::defer_lock);
        if (!stopped_)
            lock.lock();
        return lock;
    }

    template <typename Handler>
    void postStopped(Handler&& handler)
    {
        boost::asio::post(ioService_, [handler = std::forward<Handler>(handler)]() mutable {
            handler(make_error_code(ZarvoErrc::stopped), std::size_t(0));
        });
    }

    endpoint_type deliverableDestination(const endpoint_type& destination) const;
    error_code openDualStack(error_code& ec);

    // Declared first so that it is released last, after the socket is gone.
    std::shared_ptr<ZarvoIoService> service_;
    boost::asio::io_context& ioService_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp family_;
    mutable boost::shared_mutex mutex_;
    // An asio socket takes one operation start at a time (the first one
    // switches it to non-blocking mode), while mutex_ lets senders share it.
    std::mutex startMutex_;
    std::atomic<bool> stopped_{false};
};

} // namespace udp
} // namespace zarvo
