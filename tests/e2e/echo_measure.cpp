/*
 * Sends a block of bytes through a connection that echoes it, either a zarvo stream or plain TCP,
 * and measures how that goes. Each echo writes on a second thread while the calling thread reads,
 * because a far side that echoes as it reads would stall once the buffers both ways were full and
 * nobody emptied them. The TCP overloads build on each other: the loopback one makes an acceptor,
 * and the acceptor and endpoint ones connect a client and pass it to the socket overload, which
 * does the timing. A failed connect, accept or echo comes back as -1.
 */
#include "e2e/echo_measure.h"

#include "support/deadline_action.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

namespace zarvo_test {

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

const char* const reportName = "e2e-report.md";

void report(const std::string& line)
{
    // Has to come before the append stream, whose opening creates the file and would make it look
    // old.
    const bool fresh = !std::ifstream(reportName).good();
    std::ofstream file(reportName, std::ios::app);
    if (fresh)
        file << "# End-to-end report\n\n";
    file << line << "\n";
}

double mbitPerSecond(size_t bytes, double ms)
{
    // 1,000,000 bytes in 1000 ms are 8,000,000 bits in one second, so 8. The -1 of a failed echo
    // would give a negative rate, so check ms first.
    return 8.0 * double(bytes) / (ms / 1000.0) / 1e6;
}

Bytes echo(zarvo_opaque_stream stream, const Bytes& out)
{
    const size_t chunk = 64 * 1024;
    std::thread writer([stream, &out, chunk] {
        // The last chunk is shorter: 150000 bytes go out as 65536, 65536 and 18928.
        for (size_t at = 0; at < out.size(); at += chunk)
            if (zarvoStreamWrite(stream, reinterpret_cast<const char*>(out.data() + at),
                                 std::min(chunk, out.size() - at)) != ZARVO_OK)
                return;
    });
    Bytes in;
    in.reserve(out.size());
    std::vector<char> buffer(chunk);
    // A successful read of no bytes counts as the end too, or this loop would spin on it.
    while (in.size() < out.size()) {
        size_t length = 0;
        if (zarvoStreamReadIntoBuf(stream, buffer.data(), buffer.size(), &length) != ZARVO_OK || length == 0)
            break;
        // The read is not capped at what is still due, so a far side that sends too much makes the
        // result longer than what was sent.
        in.insert(in.end(), buffer.begin(), buffer.begin() + long(length));
    }
    // A writer stuck on a dead stream ends with the close.
    if (in.size() < out.size())
        zarvoStreamClose(stream);
    // The writer reads the caller's bytes by reference, so it must end before this returns.
    writer.join();
    return in;
}

double tcpEchoMs(boost::asio::ip::tcp::socket& client, const Bytes& out)
{
    const auto start = Clock::now();
    // Shutting the socket down ends the blocking reads and writes that wait on it.
    zarvo::DeadlineAction deadline(std::chrono::seconds(240), [&client] {
        boost::system::error_code ignored;
        client.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    });
    // A write error is not passed on; it shows as a short read below.
    std::thread writer([&client, &out] {
        boost::system::error_code error;
        boost::asio::write(client, boost::asio::buffer(out), error);
    });
    Bytes in(out.size());
    boost::system::error_code error;
    const size_t got = boost::asio::read(client, boost::asio::buffer(in), error);
    // Taken before the logging and the join, so that neither counts.
    const double ms = millisecondsSince(start);
    // What went wrong, for the test's log: a short echo, or where it differs.
    if (got < out.size())
        std::cerr << "echo: " << got << " of " << out.size() << " bytes back after " << ms << " ms ("
                  << error.message() << ")\n";
    else if (in != out)
        std::cerr << "echo: differs first at byte "
                  << std::mismatch(in.begin(), in.end(), out.begin()).first - in.begin() << " of " << out.size()
                  << "\n";
    // Ends the far side's reads, and a write that a failed read left waiting.
    client.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    writer.join();
    return in == out ? ms : -1;
}

double tcpEchoMs(const boost::asio::ip::tcp::endpoint& to, const Bytes& out)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    boost::system::error_code error;
    client.connect(to, error);
    return error ? -1 : tcpEchoMs(client, out);
}

double kernelTcpEchoMs(boost::asio::ip::tcp::acceptor& acceptor, const Bytes& out)
{
    using boost::asio::ip::tcp;
    tcp::socket client(acceptor.get_executor());
    boost::system::error_code error;
    // The kernel completes the connection from the listening backlog, so one thread can connect
    // first and accept afterwards.
    client.connect(acceptor.local_endpoint(), error);
    if (error)
        return -1;
    tcp::socket device = acceptor.accept(error);
    if (error)
        return -1;
    std::thread echo([&device] {
        std::vector<uint8_t> buffer(64 * 1024);
        boost::system::error_code error;
        // Until the client's shutdown ends the reads.
        for (;;) {
            const size_t length = device.read_some(boost::asio::buffer(buffer), error);
            if (error)
                return;
            boost::asio::write(device, boost::asio::buffer(buffer.data(), length), error);
            if (error)
                return;
        }
    });
    const double ms = tcpEchoMs(client, out);
    // Ends on success and failure alike, since tcpEchoMs shuts the client down before it returns;
    // device must outlive this thread.
    echo.join();
    return ms;
}

double kernelTcpEchoMs(const Bytes& out)
{
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    // Port 0 lets the kernel pick a free one, which the client then learns from local_endpoint().
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return kernelTcpEchoMs(acceptor, out);
}

} // namespace zarvo_test
