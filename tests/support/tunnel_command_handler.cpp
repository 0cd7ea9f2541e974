/*
 * Serves one stream of a tunnel: it reads a command line, connects to the port named there on this
 * machine, then pumps bytes both ways. start or startWith leads through commandRead and
 * connectToService to connected, which sets off two independent loops, stream to service and
 * service to stream, each with a buffer of its own. The callback of a pending operation holds a
 * shared pointer to the handler, which keeps it and the buffers alive. The mutex keeps socket
 * operations of one loop apart from a close by the other. The end of one direction leaves the
 * other running; the stream is released when both are done, or at once by fail().
 */
#include "support/tunnel_command_handler.h"

#include "app/client/impl/proxy/pump_reads.h"
#include "base/log.h"
#include "comm/streaming/streamc.h"
#include "util/zarvo_io_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

// A command line longer than this is not one.
const size_t MAX_COMMAND = 1024;

// What a connect that was in progress came to.
boost::system::error_code socketError(int socket)
{
    // Stays 0 when the connect succeeded. If getsockopt itself fails, its own errno becomes the
    // outcome.
    int outcome = 0;
    socklen_t length = sizeof(outcome);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0)
        outcome = errno;
    return {outcome, boost::system::system_category()};
}

} // namespace

// PumpBuffers::take may yield nothing, which leaves both buffer pointers null; start and startWith
// check for that before they touch them. The pointers come from buffers_, so the class must
// declare buffers_ ahead of them.
TunnelCommandHandler::TunnelCommandHandler(boost::shared_ptr<StreamC> stream)
    : stream_(std::move(stream)), socket_(ZarvoIoServiceSingleton::instance()), buffers_(PumpBuffers::take()),
      fromStream_(buffers_ ? buffers_->toDevice() : nullptr), fromService_(buffers_ ? buffers_->toClient() : nullptr)
{
}

TunnelCommandHandler::~TunnelCommandHandler()
{
    boost::system::error_code ignored;
    socket_.close(ignored);
    // Every operation on the buffers held this handler: none is pending.
    PumpBuffers::giveBack(std::move(buffers_));
}

void TunnelCommandHandler::start()
{
    if (failedWithoutBuffers())
        return;
    readCommand();
}

void TunnelCommandHandler::startWith(const uint8_t* bytes, size_t length)
{
    if (failedWithoutBuffers())
        return;
    const size_t taken = std::min(length, PumpBuffers::BUFFER_SIZE);
    // commandRead works on fromStream_ and shifts what is left over within it, so bytes that were
    // read elsewhere are put there and then take the same path as a fresh read.
    std::copy(bytes, bytes + taken, fromStream_);
    commandRead({}, taken);
}

// Needs all 7 bytes of the opening word and its space: a shorter input is answered with false,
// even if it matches so far.
bool TunnelCommandHandler::opensWithCommand(const uint8_t* bytes, size_t length)
{
    const std::string opening = "tunnel ";
    return length >= opening.size() && std::equal(opening.begin(), opening.end(), bytes);
}

// The first three words are fixed in content and order; host= and port= may follow in either
// order, and another word fails the line. "tunnel version=0 type=tcp host=cam port=8080" gives
// "cam" and 8080. Without a port= the result is still true with port 0, which commandRead then
// turns down.
bool TunnelCommandHandler::parseCommand(const std::string& line, std::string& host, int32_t& port)
{
    std::istringstream fields(line);
    std::string word;
    if (!(fields >> word) || word != "tunnel" || !(fields >> word) || word != "version=0" || !(fields >> word) ||
        word != "type=tcp")
        return false;
    host.clear();
    port = 0;
    while (fields >> word) {
        if (word.compare(0, 5, "host=") == 0) {
            host = word.substr(5);
            continue;
        }
        if (word.compare(0, 5, "port=") != 0)
            return false;
        // stoi throws when there is no number or it doesn't fit an int; both make the line invalid
        // instead of escaping into the io service.
        try {
            port = std::stoi(word.substr(5));
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

void TunnelCommandHandler::readCommand()
{
    // shared_from_this needs a handler that a boost::shared_ptr already owns, so reading can't be
    // started from the constructor.
    boost::shared_ptr<TunnelCommandHandler> self = shared_from_this();
    stream_->asyncReadSome(fromStream_, PumpBuffers::BUFFER_SIZE,
                           [self](const boost::system::error_code& error, size_t bytes) {
                               self->commandRead(error, bytes);
                           });
}

void TunnelCommandHandler::commandRead(const boost::system::error_code& error, size_t bytes)
{
    if (error) {
        fail();
        return;
    }
    const uint8_t* begin = fromStream_;
    const uint8_t* end = begin + bytes;
    const uint8_t* lineEnd = std::find(begin, end, static_cast<uint8_t>('\n'));
    // A command may come in pieces, such as "tunnel ver" and then "sion=0 ...". The next read
    // starts at the front of the buffer again, so each piece is saved here first.
    line_.append(begin, lineEnd);
    // Checked before the search result is used, so a stream that never sends a newline is cut off
    // too. A line of 1024 bytes passes, one of 1025 fails.
    if (line_.size() > MAX_COMMAND) {
        fail();
        return;
    }
    if (lineEnd == end) {
        readCommand();
        return;
    }
    std::string host;
    int32_t port = 0;
    // The range check also makes the cast to uint16_t below lossless.
    if (!parseCommand(line_, host, port) || port <= 0 || port > 65535) {
        fail();
        return;
    }
    // What followed the line is the client's first bytes for the service.
    size_t rest = static_cast<size_t>(end - lineEnd - 1);
    // memmove, as source and target may overlap. Of 60 bytes with the newline at index 49, rest is
    // 60 - 49 - 1 = 10, and those 10 move to the front, where writeToService expects them.
    std::memmove(fromStream_, lineEnd + 1, rest);
    connectToService(static_cast<uint16_t>(port), rest);
}

void TunnelCommandHandler::connectToService(uint16_t port, size_t firstBytes)
{
    const boost::system::error_code error = startConnect(port);
    // An outcome that is already known, good or bad, goes on directly; only a connect still under
    // way waits on the io service.
    if (error != boost::asio::error::in_progress) {
        connected(error, firstBytes);
        return;
    }
    boost::shared_ptr<TunnelCommandHandler> self = shared_from_this();
    std::lock_guard<std::mutex> lock(mutex_);
    socket_.async_wait(boost::asio::socket_base::wait_write,
                       [self, firstBytes](const boost::system::error_code& waitError) {
                           // A socket also turns writable when its connect has failed, so the real
                           // outcome is asked for. connectOutcome can take mutex_ because asio
                           // never runs this callback inside async_wait.
                           self->connected(waitError ? waitError : self->connectOutcome(), firstBytes);
                       });
}

boost::system::error_code TunnelCommandHandler::startConnect(uint16_t port)
{
    // The command chooses only the port; the address is always loopback.
    const boost::asio::ip::tcp::endpoint service(boost::asio::ip::address_v4::loopback(), port);
    // The socket joins the io service only once its connect has begun: a
    // socket the reactor watches wakes a thread waiting in it whenever its
    // state changes, and a connect on loopback changes it at once.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return {errno, boost::system::system_category()};
    const int connected = ::connect(descriptor, service.data(), static_cast<socklen_t>(service.size()));
    // Saved at once, before the calls below can change errno.
    const int connectError = errno;
    boost::system::error_code error;
    std::lock_guard<std::mutex> lock(mutex_);
    socket_.assign(service.protocol(), descriptor, error);
    // Until assign succeeds the descriptor belongs to this method, which must close it; afterwards
    // socket_ does so.
    if (error) {
        ::close(descriptor);
        return error;
    }
    // Non-blocking also for the pumps, which try the socket in place first.
    socket_.non_blocking(true, error);
    if (error)
        return error;
    if (connected == 0)
        return {};
    if (connectError != EINPROGRESS)
        return {connectError, boost::system::system_category()};
    // A look without waiting: if the connect has ended by now, the trip through the io service is
    // spared.
    pollfd writable = {descriptor, POLLOUT, 0};
    if (::poll(&writable, 1, 0) != 1)
        return boost::asio::error::in_progress;
    return socketError(descriptor);
}

boost::system::error_code TunnelCommandHandler::connectOutcome()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return socketError(socket_.native_handle());
}

void TunnelCommandHandler::connected(const boost::system::error_code& error, size_t firstBytes)
{
    if (error) {
        fail();
        return;
    }
    // The service may speak first, so its direction starts without waiting for the client's bytes.
    // With firstBytes 0 the write below has nothing to do and goes straight on to reading the
    // stream.
    readFromService(pumpReadsInPlace(socket_));
    writeToService(0, firstBytes);
}

// Sends the bytes [from, to) of fromStream_, and reads the stream again only when all are out,
// since that read reuses the buffer. Of 1000 bytes the socket may take 600 in place and then
// block; the other 400 go out asynchronously, and the call with from and to both 1000 resumes
// reading.
void TunnelCommandHandler::writeToService(size_t from, size_t to)
{
    boost::system::error_code error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (from < to && !error)
            from += socket_.write_some(boost::asio::buffer(fromStream_ + from, to - from), error);
    }
    // would_block only means that the socket is full for now. The lock's block has ended by here,
    // as fail() takes mutex_ itself.
    if (error && error != boost::asio::error::would_block) {
        fail();
        return;
    }
    if (from == to) {
        readFromStream();
        return;
    }
    // A write at a time, not async_write: its further writes would start
    // without the mutex, beside a close.
    boost::shared_ptr<TunnelCommandHandler> self = shared_from_this();
    std::lock_guard<std::mutex> lock(mutex_);
    socket_.async_write_some(boost::asio::buffer(fromStream_ + from, to - from),
                             [self, from, to](const boost::system::error_code& error, size_t written) {
                                 if (error) {
                                     self->fail();
                                     return;
                                 }
                                 self->writeToService(from + written, to);
                             });
}

void TunnelCommandHandler::readFromStream()
{
    boost::shared_ptr<TunnelCommandHandler> self = shared_from_this();
    stream_->asyncReadSome(fromStream_, PumpBuffers::BUFFER_SIZE,
                           [self](const boost::system::error_code& error, size_t bytes) {
                               if (!error) {
                                   self->writeToService(0, bytes);
                                   return;
                               }
                               // Closes only the sending side: the service sees the end of its
                               // input and can still finish its answer.
                               self->shutdownSocket();
                               self->directionDone(self->streamToServiceDone_);
                           });
}

void TunnelCommandHandler::readFromService(int readsInPlace)
{
    // Data that is already waiting is read without a trip through the io service, but only for a
    // limited number of rounds; with a count of 0 the asynchronous read starts at once.
    for (int read = 0; read < readsInPlace; ++read) {
        boost::system::error_code error;
        size_t bytes = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes = socket_.read_some(boost::asio::buffer(fromService_, PumpBuffers::BUFFER_SIZE), error);
        }
        if (error == boost::asio::error::would_block)
            break;
        // False means that this direction has ended or that an asynchronous write still uses
        // fromService_ and will resume the reading itself. Another read here would overwrite those
        // bytes.
        if (!putIntoStream(error, bytes))
            return;
    }
    boost::shared_ptr<TunnelCommandHandler> self = shared_from_this();
    std::lock_guard<std::mutex> lock(mutex_);
    socket_.async_read_some(boost::asio::buffer(fromService_, PumpBuffers::BUFFER_SIZE),
                            [self](const boost::system::error_code& error, size_t bytes) {
                                if (self->putIntoStream(error, bytes))
                                    self->readFromService(pumpReadsInPlace(self->socket_));
                            });
}

bool TunnelCommandHandler::putIntoStream(const boost::system::error_code& error, size_t bytes)
{
    // The service's end of file arrives here as an error too, so it closes only the stream's
    // writing side and the other direction goes on.
    if (error) {
        stream_->closeWrite();
        directionDone(serviceToStreamDone_);
        return false;
    }
    size_t taken = 0;
    if (stream_->send(fromService_, bytes, taken) == Framing::OK && taken == bytes)
        return true;
    boost::shared_ptr<TunnelCommandHandler> self = shared_from_this();
    // Sends what the stream didn't take in place: with 4000 bytes and 1500 taken, 2500 from offset
    // 1500.
    stream_->asyncWriteAll(fromService_ + taken, bytes - taken,
                           [self](const boost::system::error_code& writeError, size_t) {
                               if (writeError) {
                                   self->fail();
                                   return;
                               }
                               self->readFromService(pumpReadsInPlace(self->socket_));
                           });
    return false;
}

void TunnelCommandHandler::directionDone(bool& direction)
{
    // The two directions may end on different threads; setting and testing the flags under one
    // lock makes sure that the later one sees both set.
    std::lock_guard<std::mutex> lock(mutex_);
    direction = true;
    if (streamToServiceDone_ && serviceToStreamDone_)
        stream_->releaseWhenClosed();
}

void TunnelCommandHandler::shutdownSocket()
{
    std::lock_guard<std::mutex> lock(mutex_);
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
}

// When this returns true the stream has already been closed, and the caller must return without
// using the buffers.
bool TunnelCommandHandler::failedWithoutBuffers()
{
    if (buffers_)
        return false;
    ZLOG_ERROR << "No memory for the device's buffers of a tunnel's connection: its stream is closed";
    fail();
    return true;
}

// Either direction may get here, also after the other already has. Closing the socket makes its
// pending operations complete with an error, so their callbacks run and let go of the handler. The
// stream is closed after the unlock, so that a callback which needs mutex_ isn't held up by it.
void TunnelCommandHandler::fail()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    stream_->forceClose();
    stream_->releaseWhenClosed();
}

} // namespace zarvo
