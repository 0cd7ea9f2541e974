// How a tunnel's pump reads its TCP socket when it goes on. The socket's
// completions run on the shared io threads: a pump that goes on on one of
// them reads asynchronously, and a read that finds bytes waiting has its
// handler run next on that same thread. A pump can also go on on another
// thread, the connection's own, which brings the stream's room or data. A
// read started there would hand its completion to a shared thread, waking
// it, and that thread would then fill the stream beside the connection's
// thread, each waiting for the other on the stream's lock. So there the
// bytes waiting already are read in place, a few reads in a row at most:
// the connection's thread has its next datagrams to take.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zarvo {

// Four reads of a pump's buffer, 256 KiB, cover the room that the
// acknowledgements of one receive run (64 datagrams) free in a stream.
constexpr int pumpReadsInPlaceAtMost = 4;

// The reads a pump going on on this thread makes in place before it waits
// for its socket: none on the socket's own io threads, nor where those are
// not an io_context's.
inline int pumpReadsInPlace(boost::asio::ip::tcp::socket& socket)
{
    const auto executor = socket.get_executor();
    const auto* socketThreads = executor.target<boost::asio::io_context::executor_type>();
    return socketThreads && !socketThreads->running_in_this_thread() ? pumpReadsInPlaceAtMost : 0;
}

} // namespace zarvo
