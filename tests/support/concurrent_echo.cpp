/*
 * Holds both ends of an echo measurement. The service accepts and echoes on threads of its own,
 * while the clients run on the caller's thread inside echoAtOnce(). Every pending handler holds a
 * shared pointer to its connection or client, which keeps the object alive without a list of
 * owners. echoAtOnce() relies on the same references to see when a client has finished.
 */
#include "support/concurrent_echo.h"

#include "support/stream_responder.h"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <array>
#include <memory>

namespace zarvo {

namespace {

using boost::asio::ip::tcp;
typedef std::chrono::steady_clock EchoClock;

// The echo's side is not what is measured: two threads keep up with any client.
const int echoServiceThreads = 2;

double msBetween(EchoClock::time_point from, EchoClock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Reads once, writes those bytes back whole, then reads again. Because the two never overlap, one
// buffer is enough and needs no lock, although two threads run the handlers.
class EchoConnection : public std::enable_shared_from_this<EchoConnection>
{
public:
    explicit EchoConnection(boost::asio::io_context& io) : socket_(io) {}

    tcp::socket& socket() { return socket_; }
    void readSome()
    {
        auto self = shared_from_this();
        socket_.async_read_some(boost::asio::buffer(buffer_), [self](const boost::system::error_code& error, size_t n) {
            // The end of the client's stream arrives here as an error too. Nothing further is
            // queued, so the last reference goes with this handler and the socket closes.
            if (error) {
                boost::system::error_code ignored;
                self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            boost::asio::async_write(self->socket_, boost::asio::buffer(self->buffer_, n),
                                     [self](const boost::system::error_code& writeError, size_t) {
                                         if (!writeError)
                                             self->readSome();
                                     });
        });
    }

private:
    tcp::socket socket_;
    std::array<uint8_t, 16384> buffer_;
};

// Connects, writes its bytes whole, reads the echo to their size.
class EchoClient : public std::enable_shared_from_this<EchoClient>
{
public:
    // in_ takes its size from the member out_, as the parameter has been moved from by then. This
    // needs out_ to be declared before in_.
    EchoClient(boost::asio::io_context& io, std::vector<uint8_t> out)
        : socket_(io), out_(std::move(out)), in_(out_.size())
    {
    }

    void start(const tcp::endpoint& target)
    {
        auto self = shared_from_this();
        started_ = EchoClock::now();
        socket_.async_connect(target, [self](const boost::system::error_code& error) {
            if (error)
                return;
            // Reading starts while the write is still under way. The echo stops reading while its
            // own write is blocked, so with many bytes a client that wrote everything first could
            // fill the buffers both ways and stall.
            boost::asio::async_write(self->socket_, boost::asio::buffer(self->out_),
                                     [self](const boost::system::error_code&, size_t) {});
            self->readSome();
        });
    }
    // Closing ends the pending operations with an error, and their handlers then let go of the
    // client.
    void cancel()
    {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    // in_ has its full size from the start, so got_ is what tells whether that many bytes really
    // came.
    bool echoedExactly() const { return got_ == in_.size() && in_ == out_; }
    double firstByteMs() const { return firstByte_ ? msBetween(started_, *firstByte_) : 0; }
    double longestWaitMs() const { return longestWaitMs_; }

private:
    void readSome()
    {
        auto self = shared_from_this();
        socket_.async_read_some(boost::asio::buffer(in_.data() + got_, in_.size() - got_),
                                [self](const boost::system::error_code& error, size_t n) { self->received(error, n); });
    }
    void received(const boost::system::error_code& error, size_t n)
    {
        const EchoClock::time_point now = EchoClock::now();
        if (error)
            return;
        // Reads at 3, 10 and 12 ms after the start give a first byte time of 3 ms and a longest
        // wait of 7 ms, the larger of 7 and 2.
        if (firstByte_)
            longestWaitMs_ = std::max(longestWaitMs_, msBetween(lastRead_, now));
        else
            firstByte_ = now;
        lastRead_ = now;
        got_ += n;
        if (got_ < in_.size())
            readSome();
        else
            cancel();
    }

    tcp::socket socket_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> in_;
    size_t got_ = 0;
    EchoClock::time_point started_;
    boost::optional<EchoClock::time_point> firstByte_;
    EchoClock::time_point lastRead_;
    double longestWaitMs_ = 0;
};

} // namespace

TcpEchoService::TcpEchoService() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
{
    // Queued before the threads start, because run() returns at once when the io_context has no
    // work.
    accept();
    for (int k = 0; k < echoServiceThreads; ++k)
        threads_.emplace_back([this] { io_.run(); });
}

TcpEchoService::~TcpEchoService()
{
    // Makes run() return although an accept is still pending. The joins then keep the threads off
    // the acceptor and io_ while the members are destroyed.
    io_.stop();
    for (std::thread& thread : threads_)
        thread.join();
}

void TcpEchoService::accept()
{
    auto connection = std::make_shared<EchoConnection>(io_);
    acceptor_.async_accept(connection->socket(), [this, connection](const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted)
            return;
        if (!error) {
            // Echoes leave at once, as an interactive service's replies do:
            // with Nagle's algorithm a second write waited for the reader's
            // delayed acknowledgement, 40 ms.
            boost::system::error_code ignored;
            connection->socket().set_option(tcp::no_delay(true), ignored);
            connection->readSome();
        }
        accept();
    });
}

ConcurrentEcho echoAtOnce(uint16_t port, int clients, size_t bytes, std::chrono::seconds limit)
{
    boost::asio::io_context io;
    std::vector<std::shared_ptr<EchoClient>> all;
    for (int k = 0; k < clients; ++k)
        all.push_back(std::make_shared<EchoClient>(io, streamPattern(bytes, static_cast<uint32_t>(k + 1))));
    boost::asio::steady_timer cutOff(io, limit);
    // No error means that the limit was reached. Clients that are already done are closed a second
    // time, which does nothing.
    cutOff.async_wait([&all](const boost::system::error_code& error) {
        if (!error)
            for (const auto& client : all)
                client->cancel();
    });
    const tcp::endpoint target(boost::asio::ip::address_v4::loopback(), port);
    const auto start = EchoClock::now();
    for (const auto& client : all)
        client->start(target);
    // A client is done once no handler of its own holds it; the cut-off's
    // timer is left over then.
    const auto allDone = [&all] {
        return std::all_of(all.begin(), all.end(), [](const auto& client) { return client.use_count() == 1; });
    };
    // The list holds one reference and each pending handler another, so a count of 1 means
    // finished. Running one handler at a time lets the loop end as soon as all are done, where
    // run() would stay until the timer fired.
    while (!allDone() && io.run_one()) {
    }
    ConcurrentEcho result;
    result.seconds = std::chrono::duration<double>(EchoClock::now() - start).count();
    result.allExact = true;
    for (const auto& client : all) {
        result.allExact = result.allExact && client->echoedExactly();
        result.firstByteMaxMs = std::max(result.firstByteMaxMs, client->firstByteMs());
        result.longestWaitMs = std::max(result.longestWaitMs, client->longestWaitMs());
    }
    return result;
}

} // namespace zarvo
