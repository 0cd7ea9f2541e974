/*
 * Wraps a UDP socket so that sends and receives on several threads can run beside each other while
 * a stop or close waits for them. Operations share mutex_, whereas stopping, closing and
 * destruction take it exclusively. The direct sends and receives bypass asio and pass MSG_DONTWAIT
 * to the system, singly or in batches of up to 16 datagrams. Opening settles the address family,
 * which binding and the mapping of destinations then rely on, so it has to come first.
 */
#include "util/udp_socket.h"

#include "base/log.h"

#include <boost/asio/ip/v6_only.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace udp {

using boost::asio::ip::udp;

namespace {

// Reads errno, so it must be called right after the failed system call, before anything else can
// change the value.
socket::error_code udpSocketSystemError() { return socket::error_code(errno, boost::system::system_category()); }

// POSIX lets the two codes differ, so both are tested.
bool udpSocketBufferFull(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

} // namespace

ReceiveBatch::ReceiveBatch() = default;
ReceiveBatch::~ReceiveBatch() = default;

// Points each header at its own slot and sender entry, lets recvmmsg fill as many as have arrived,
// then records their lengths. The counts are reset first, so any failure leaves the batch empty.
ReceiveBatch::error_code ReceiveBatch::fill(int descriptor, error_code& ec)
{
    count_ = taken_ = 0;
    // Allocated on the first fill and reused afterwards: 16 slots of 65536 bytes make 1 MiB. The
    // array is left uninitialised, as zeroing it would touch every page. With nothrow, a lack of
    // memory becomes an error code instead of an exception.
    if (!area_)
        area_.reset(new (std::nothrow) uint8_t[batchDatagrams * slotBytes]);
    if (!area_)
        return ec = make_error_code(boost::system::errc::not_enough_memory);
    std::array<mmsghdr, batchDatagrams> headers{};
    std::array<iovec, batchDatagrams> slots{};
    for (std::size_t k = 0; k < batchDatagrams; ++k) {
        slots[k] = iovec{area_.get() + k * slotBytes, slotBytes};
        headers[k].msg_hdr.msg_iov = &slots[k];
        headers[k].msg_hdr.msg_iovlen = 1;
        headers[k].msg_hdr.msg_name = senders_[k].data();
        // Goes in as the room for the address and comes back as the length the system wrote, which
        // the sender is resized to below.
        headers[k].msg_hdr.msg_namelen = static_cast<socklen_t>(senders_[k].capacity());
    }
    int received = -1;
    do
        received = ::recvmmsg(descriptor, headers.data(), batchDatagrams, MSG_DONTWAIT, nullptr);
    while (received < 0 && errno == EINTR);
    if (received < 0)
        return ec = udpSocketSystemError();
    for (int k = 0; k < received; ++k) {
        senders_[k].resize(headers[k].msg_hdr.msg_namelen);
        lengths_[k] = headers[k].msg_len;
    }
    count_ = static_cast<std::size_t>(received);
    return ec = error_code();
}

boost::optional<std::size_t> ReceiveBatch::next(boost::asio::mutable_buffer buffer, endpoint_type& sender)
{
    if (empty())
        return boost::none;
    // The slot is used up even if the datagram was cut: 1500 bytes read into a 1200-byte buffer
    // give 1200, and the other 300 are lost. A result of 0 is an empty datagram, unlike none.
    const std::size_t length = std::min(lengths_[taken_], buffer.size());
    std::memcpy(buffer.data(), area_.get() + taken_ * slotBytes, length);
    sender = senders_[taken_];
    ++taken_;
    return length;
}

// Works through the list in runs: 20 datagrams go as 16 and then 4. If the system takes only 5 of
// the first run, the next one starts at index 5. The destination must already suit the socket's
// family, which send_batch sees to.
std::size_t sendDatagrams(int descriptor, const boost::asio::const_buffer* datagrams, std::size_t count,
                          const boost::asio::ip::udp::endpoint& destination, boost::system::error_code& ec)
{
    std::array<mmsghdr, batchDatagrams> headers{};
    std::array<iovec, batchDatagrams> pieces{};
    std::size_t sent = 0;
    ec = boost::system::error_code();
    while (sent < count) {
        const std::size_t run = std::min(count - sent, batchDatagrams);
        for (std::size_t k = 0; k < run; ++k) {
            const boost::asio::const_buffer& datagram = datagrams[sent + k];
            pieces[k] = iovec{const_cast<void*>(datagram.data()), datagram.size()};
            // Cleared for every run, since sendmmsg writes its result into the headers.
            headers[k] = mmsghdr{};
            headers[k].msg_hdr.msg_iov = &pieces[k];
            headers[k].msg_hdr.msg_iovlen = 1;
            headers[k].msg_hdr.msg_name = const_cast<sockaddr*>(destination.data());
            headers[k].msg_hdr.msg_namelen = static_cast<socklen_t>(destination.size());
        }
        // Gives an error only if the first datagram of the run failed; a later failure shows as a
        // smaller count. So an error here concerns datagrams[sent].
        const int taken = ::sendmmsg(descriptor, headers.data(), static_cast<unsigned>(run), MSG_DONTWAIT);
        if (taken > 0) {
            sent += static_cast<std::size_t>(taken);
        } else if (taken < 0 && errno == EINTR) {
            continue;
        } else if (taken < 0 && udpSocketBufferFull(errno)) {
            ec = udpSocketSystemError();
            return sent;
        } else {
            // The first datagram was refused for good: dropped, the rest go on.
            ++sent;
        }
    }
    return sent;
}

socket::socket(boost::asio::io_context& ioService)
    : ioService_(ioService), socket_(ioService), family_(udp::v6())
{
}

socket::socket(const std::shared_ptr<ZarvoIoService>& service)
    : service_(service), ioService_(service->getIoService()), socket_(ioService_), family_(udp::v6())
{
}

socket::~socket()
{
    // The exclusive lock lets operations already under way finish before the descriptor is closed.
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    error_code ignored;
    socket_.close(ignored);
}

socket::error_code socket::open(error_code& ec)
{
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    return openDualStack(ec);
}

// Tries in turn a dual-stack IPv6 socket, an IPv4 socket and an IPv6 socket without IPv4. Any of
// them is a success with a clear code, so only family_ and the log tell which one it was. Takes no
// lock itself; open holds it.
socket::error_code socket::openDualStack(error_code& ec)
{
    socket_.open(udp::v6(), ec);
    if (ec) {
        socket_.open(udp::v4(), ec);
        if (ec) {
            ZLOG_ERROR << "Cannot open either ipv6 nor ipv4 socket.";
            return ec;
        }
        ZLOG_WARN << "Ipv4 socket is opened since IPv6 socket could not be opened";
        family_ = udp::v4();
        return ec;
    }

    socket_.set_option(boost::asio::ip::v6_only(false), ec);
    if (!ec) {
        ZLOG_TRACE << "Ipv6 socket with V6ONLY option disabled is opened.";
        family_ = udp::v6();
        return ec;
    }

    error_code ignored;
    // asio refuses to open a socket that is already open, so the IPv6 one has to be closed before
    // IPv4 is tried.
    socket_.close(ignored);
    socket_.open(udp::v4(), ec);
    if (!ec) {
        ZLOG_WARN << "Ipv4 socket is opened since V6ONLY could not be disabled on ipv6 socket.";
        family_ = udp::v4();
        return ec;
    }
    ZLOG_ERROR << "Cannot open ipv4 socket and ipv6 socket cannot send ipv4 traffic. But ipv6 socket "
                  "could be opened so we are using a v6 socket.";
    socket_.open(udp::v6(), ec);
    if (ec) {
        ZLOG_ERROR << "Cannot open IPv6 socket no socket opened.";
        return ec;
    }
    ZLOG_WARN << "IPv6 socket is opened without support for IPv4";
    family_ = udp::v6();
    return ec;
}

socket::error_code socket::open_ipv4(error_code& ec)
{
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    socket_.open(udp::v4(), ec);
    if (ec) {
        ZLOG_ERROR << "Cannot open ipv4 socket.";
        return ec;
    }
    // Without this, bind_port would use an IPv6 address and IPv4 destinations would be mapped,
    // neither of which fits an IPv4 socket.
    family_ = udp::v4();
    return ec;
}

socket::error_code socket::bind_port(uint16_t port, error_code& ec)
{
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    // The family must match the open socket, so this is called after open or open_ipv4.
    socket_.bind(endpoint_type(family_, port), ec);
    return ec;
}

socket::endpoint_type socket::local_endpoint(error_code& ec) const
{
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    const endpoint_type local = socket_.local_endpoint(ec);
    return ec ? endpoint_type() : local;
}

socket::error_code socket::bufferSizes(int& sendSize, int& receiveSize, error_code& ec)
{
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    // Straight from the system: asio's own option halves the sizes on Linux.
    sendSize = 0;
    receiveSize = 0;
    int send = 0;
    int receive = 0;
    socklen_t length = sizeof(int);
    const int fd = socket_.native_handle();
    // The sizes are handed over only when both calls succeed: if the second one fails, the send
    // size already read is discarded and both stay 0.
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, &length) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, &length) != 0) {
        ec = udpSocketSystemError();
        return ec;
    }
    sendSize = send;
    receiveSize = receive;
    ec = error_code();
    return ec;
}

socket::error_code socket::send_to(boost::asio::const_buffer buffer, const endpoint_type& destination,
                                   error_code& ec)
{
    const auto lock = lockUnlessStopped();
    // Tested after locking, as a stop may have come during the wait for the lock. If the flag is
    // still clear here, the stop cannot get its exclusive lock until this send returns. If it was
    // set earlier, no lock is held at all.
    if (stopped_)
        return ec = make_error_code(ZarvoErrc::stopped);
    const endpoint_type target = deliverableDestination(destination);
    const ssize_t sent =
        ::sendto(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT, target.data(), target.size());
    // Only a negative result is an error, since an empty datagram sends 0 bytes.
    ec = sent < 0 ? udpSocketSystemError() : error_code();
    return ec;
}

std::size_t socket::receive_waiting(boost::asio::mutable_buffer buffer, endpoint_type& sender, error_code& ec)
{
    const auto lock = lockUnlessStopped();
    if (stopped_) {
        ec = make_error_code(ZarvoErrc::stopped);
        return 0;
    }
    // Received into a local endpoint, so the caller's sender stays unchanged on failure. A result
    // of 0 may be an error or an empty datagram; only the code tells them apart.
    endpoint_type from;
    socklen_t length = static_cast<socklen_t>(from.capacity());
    const ssize_t received =
        ::recvfrom(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT, from.data(), &length);
    if (received < 0) {
        ec = udpSocketSystemError();
        return 0;
    }
    from.resize(length);
    sender = from;
    ec = error_code();
    return static_cast<std::size_t>(received);
}

socket::error_code socket::receive_waiting_batch(ReceiveBatch& batch, error_code& ec)
{
    const auto lock = lockUnlessStopped();
    // A stopped socket leaves the batch as it was, including datagrams not yet handed out.
    if (stopped_)
        return ec = make_error_code(ZarvoErrc::stopped);
    return batch.fill(socket_.native_handle(), ec);
}

std::size_t socket::send_batch(const boost::asio::const_buffer* datagrams, std::size_t count,
                               const endpoint_type& destination, error_code& ec)
{
    const auto lock = lockUnlessStopped();
    if (stopped_) {
        ec = make_error_code(ZarvoErrc::stopped);
        return 0;
    }
    // The destination is mapped once for the whole list. The shared lock is held until the list is
    // done, so a stop waits for all its system calls.
    return sendDatagrams(socket_.native_handle(), datagrams, count, deliverableDestination(destination), ec);
}

socket::error_code socket::requestBufferSizes(int sendSize, int receiveSize, error_code& ec)
{
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    // Straight to the system, like bufferSizes, so that both speak of the same numbers.
    const int fd = socket_.native_handle();
    // The receive size is requested only after the send size was accepted, so errno belongs to the
    // call that failed. If that is the second, the new send size remains in force.
    const bool set = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize) == 0 &&
                     ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize) == 0;
    ec = set ? error_code() : udpSocketSystemError();
    return ec;
}

bool socket::is_open() const
{
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    return socket_.is_open();
}

int socket::descriptor() const
{
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    // asio offers native_handle only on a non-const socket, hence the cast. The lock ends with
    // this call, so the number is good only until the socket is closed.
    return socket_.is_open() ? static_cast<int>(const_cast<udp::socket&>(socket_).native_handle()) : -1;
}

socket::error_code socket::cancel(error_code& ec)
{
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    // Ends only what is pending; unlike stopSendRecv, it lets later operations start.
    socket_.cancel(ec);
    return ec;
}

socket::error_code socket::shutdown(boost::asio::socket_base::shutdown_type what, error_code& ec)
{
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    socket_.shutdown(what, ec);
    return ec;
}

socket::error_code socket::stopSendRecv(error_code& ec)
{
    // Set before the lock is requested, so that new operations turn away instead of queuing for
    // it. Once the exclusive lock is granted, no operation is still inside a system call, and
    // cancel then ends the pending asynchronous ones.
    stopped_ = true;
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    socket_.cancel(ec);
    return ec;
}

socket::error_code socket::close(error_code& ec)
{
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    // Does not set stopped_: a later send_to gets the system's bad descriptor error and not the
    // stopped code.
    socket_.close(ec);
    return ec;
}

bool socket::isStopped() const
{
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    return stopped_;
}

// On an IPv6 socket, an IPv4 destination a.b.c.d becomes ::ffff:a.b.c.d with the same port,
// because such a socket takes only IPv6 addresses. Anything else passes unchanged. Callers hold
// mutex_ while family_ is read.
socket::endpoint_type socket::deliverableDestination(const endpoint_type& destination) const
{
    if (family_ != udp::v6() || !destination.address().is_v4())
        return destination;
    const auto mapped =
        boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, destination.address().to_v4());
    return endpoint_type(mapped, destination.port());
}

} // namespace udp
} // namespace zarvo
