/*
 * Waits with poll against a fixed deadline and receives with error codes, so that failures of both
 * leave through throwSocketError.
 */
#include "app/client/impl/firmware/datagram_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <boost/system/system_error.hpp>

namespace {

[[noreturn]] void throwSocketError(const boost::system::error_code& error)
{
    throw boost::system::system_error(error, "available");
}

} // namespace

bool datagramArrives(boost::asio::ip::udp::socket& socket, std::chrono::milliseconds wait)
{
    // poll skips a negative descriptor, so a closed socket would look like one with no datagram.
    if (!socket.is_open())
        throwSocketError(boost::asio::error::bad_descriptor);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // Worked out again after each interrupted poll, and rounded up so that 0.4 ms left waits 1
        // ms, not 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiting{socket.native_handle(), POLLIN, 0};
        // Clamped at 0 because a negative timeout makes poll wait without limit.
        const int ready = ::poll(&waiting, 1, int(std::max<int64_t>(left.count(), 0)));
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            throwSocketError(boost::system::error_code(errno, boost::system::system_category()));
    }
}

size_t takeDatagram(boost::asio::ip::udp::socket& socket, boost::asio::mutable_buffer buffer,
                    boost::asio::ip::udp::endpoint& sender)
{
    boost::system::error_code error;
    const size_t length = socket.receive_from(buffer, sender, 0, error);
    if (error)
        throwSocketError(error);
    return length;
}
