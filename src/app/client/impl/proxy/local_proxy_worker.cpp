#include "app/client/impl/proxy/local_proxy_worker.h"

#include "app/client/impl/proxy/local_proxy_worker_manager.h"
#include "app/client/impl/proxy/pump_buffers.h"
#include "app/client/impl/proxy/pump_reads.h"
#include "app/client/impl/proxy/run_on_io_service.h"
#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"
#include "app/client/impl/session/session_interface.h"
#include "app/client/impl/uzarvo_stream/uzarvostream.h"
#include "app/common/connection/abstract_connection.h"
#include "base/log.h"
#include "base/zarvothreadbasic.h"
#include "comm/streaming/streaminginterface.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// Worker thread names count across every tunnel of the process.
std::atomic<int32_t> workerThreadCounter{0};

// A client socket completion that continues its pump. Marked as a
// continuation, an operation that completes at once (the client's bytes are
// there already, the socket takes a write whole) has its handler run next on
// the same io thread instead of waking another thread for it.
template <typename Handler> struct ProxyPumpStep
{
    Handler handler;

    template <typename... Args> void operator()(Args&&... args) { handler(std::forward<Args>(args)...); }
    friend bool asio_handler_is_continuation(ProxyPumpStep*) { return true; }
};

template <typename Handler> ProxyPumpStep<Handler> pumpStep(Handler handler)
{
    return ProxyPumpStep<Handler>{std::move(handler)};
}

} // namespace

std::shared_ptr<LocalProxyWorker> LocalProxyWorker::create(const std::weak_ptr<LocalProxyWorkerManager>& manager,
                                                           const std::shared_ptr<SessionInterface>& session,
                                                           const std::string& deviceHost,
                                                           const std::string& remoteHost, int32_t remotePort)
{
    return std::shared_ptr<LocalProxyWorker>(
        new LocalProxyWorker(manager, session, deviceHost, remoteHost, remotePort));
}

LocalProxyWorker::LocalProxyWorker(const std::weak_ptr<LocalProxyWorkerManager>& manager,
                                   const std::shared_ptr<SessionInterface>& session, const std::string& deviceHost,
                                   const std::string& remoteHost, int32_t remotePort)
    : socket_(ZarvoIoServiceSingleton::instance()), remoteHost_(remoteHost), remotePort_(remotePort),
      deviceHost_(deviceHost), manager_(manager), session_(session)
{
}

LocalProxyWorker::~LocalProxyWorker()
{
    ZLOG_TRACE << "Deleting LocalProxyWorker " << this;
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (stream_)
        stream_->release();
    joinOrDetachSetupThread();
    PumpBuffers::giveBack(std::move(pumpBuffers_));
}

bool LocalProxyWorker::isValidRemoteHost(const std::string& host)
{
    for (unsigned char byte : host) {
        if (byte <= 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

std::string LocalProxyWorker::tunnelCommand(const std::string& remoteHost, int32_t remotePort)
{
    std::string command = "tunnel version=0 type=tcp";
    if (!remoteHost.empty())
        command += " host=" + remoteHost;
    if (remotePort != 0)
        command += " port=" + std::to_string(remotePort);
    return command + "\n";
}

bool LocalProxyWorker::run()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sendWithoutDelay();
    tryBeforeWaiting();
    if (startOnSettledConnection())
        return true;
    std::string name = "LocalProxyWorker" + std::to_string(workerThreadCounter.fetch_add(1));
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    setupThreadStarted_ = true;
    setupThread_.reset(new ZarvoBasicThread(name.c_str(), [self](const std::string& threadName) {
        self->proxyThreadFunc(threadName);
    }));
    ZLOG_DEBUG << "Started local proxy worker thread " << setupThread_.get();
    return true;
}

void LocalProxyWorker::sendWithoutDelay()
{
    // The device-to-client pump writes what each stream read brings, often a
    // segment or two. Nagle's algorithm would hold each such write until the
    // client had acknowledged the one before, and a client that delays its
    // acknowledgements would stall the pump for that delay, write after write.
    boost::system::error_code error;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), error);
    if (error)
        ZLOG_DEBUG << "Could not set tcp nodelay on the client socket: " << error.message();
}

void LocalProxyWorker::tryBeforeWaiting()
{
    // The connection's own thread brings the stream's data and its opening,
    // and it is not one of the shared io threads that run the client
    // socket's completions: a read or write that can go at once is made in
    // place, so that the bytes go on without a hand-over to another thread.
    boost::system::error_code error;
    socket_.non_blocking(true, error);
    if (error)
        ZLOG_DEBUG << "Could not make the client socket non-blocking: " << error.message();
}

bool LocalProxyWorker::startOnSettledConnection()
{
    boost::shared_ptr<StreamingInterface> stream = UZarvoStream::startStreamOnSettledConnection(
        session_->uzarvoTunnelManager()->getConnection(deviceHost_));
    if (!stream)
        return false;
    ZLOG_DEBUG << "Opening a stream on the ready connection to " << deviceHost_;
    // A stop that came first has the worker already; stop() here would take
    // the manager's lock, which its start holds around this call.
    if (!keepStream(stream))
        return true;
    watchOpening();
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    stream->asyncOpen([self](const boost::system::error_code& error) { self->streamOpened(error); });
    return true;
}

void LocalProxyWorker::watchOpening()
{
    // Only a worker made without a manager runs without one; its opening
    // is then bounded by the stream's own handshake alone.
    const std::shared_ptr<LocalProxyWorkerManager> manager = manager_.lock();
    if (!manager)
        return;
    openDeadlines_ = manager->openDeadlines();
    std::weak_ptr<LocalProxyWorker> weakSelf = shared_from_this();
    openWatch_ = openDeadlines_->watch([weakSelf] {
        std::shared_ptr<LocalProxyWorker> self = weakSelf.lock();
        // A stream that opened as the deadline passed is kept.
        if (!self || self->stream_->isOpen())
            return;
        ZLOG_WARN << "Can't open stream within " << UZarvoStream::OPEN_MS << " ms";
        self->stream_->forceClose();
    });
}

void LocalProxyWorker::streamOpened(const boost::system::error_code& error)
{
    if (openDeadlines_)
        openDeadlines_->settle(openWatch_);
    if (error) {
        ZLOG_TRACE << "Open failed";
        stop();
        return;
    }
    sendTunnelCommand();
}

void LocalProxyWorker::proxyThreadFunc(const std::string&)
{
    // An exception leaving a thread body ends the process.
    try {
        ZLOG_DEBUG << "Local proxy worker thread begins";
        if (!openStream()) {
            stop();
            return;
        }
        sendTunnelCommand();
    } catch (const std::exception& error) {
        ZLOG_ERROR << "Local proxy worker thread failed: " << error.what();
        stop();
    } catch (...) {
        ZLOG_ERROR << "Local proxy worker thread failed";
        stop();
    }
}

boost::shared_ptr<StreamingInterface> LocalProxyWorker::openStream()
{
    int error = 0;
    std::shared_ptr<::AbstractConnection> connection =
        session_->uzarvoTunnelManager()->getOrCreateConnection(deviceHost_, session_, error);
    if (!connection)
        return {};
    boost::shared_ptr<StreamingInterface> stream;
    if (UZarvoStream::getStreamFromControlConnection(connection, stream) != 0 || !stream)
        return {};
    return keepStream(stream) ? stream : nullptr;
}

bool LocalProxyWorker::keepStream(const boost::shared_ptr<StreamingInterface>& stream)
{
    std::lock_guard<std::mutex> lock(streamMutex_);
    stream_ = stream;
    // A stop that came during the set-up found no stream to close.
    if (stoppedFromManager_) {
        stream->forceClose();
        return false;
    }
    return true;
}

template <typename Written> bool LocalProxyWorker::writeToStream(const uint8_t* bytes, size_t length, Written written)
{
    size_t taken = 0;
    if (stream_->send(bytes, length, taken) == Framing::OK && taken == length)
        return true;
    ZLOG_TRACE << "stream_->asyncWriteAll";
    stream_->asyncWriteAll(bytes + taken, length - taken,
                           [written](const boost::system::error_code& error, size_t) { written(error); });
    return false;
}

void LocalProxyWorker::sendTunnelCommand()
{
    auto command = std::make_shared<std::string>(tunnelCommand(remoteHost_, remotePort_));
    // A stream that has just opened has its whole send ring free, so the
    // command goes in at once and the pumps start here.
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    if (writeToStream(reinterpret_cast<const uint8_t*>(command->data()), command->size(),
                      [self, command](const boost::system::error_code& error) { self->tunnelCommandWritten(error); }))
        startForwarding();
}

void LocalProxyWorker::tunnelCommandWritten(const boost::system::error_code& error)
{
    if (error) {
        ZLOG_ERROR << "could not send tunnel command";
        stop();
        return;
    }
    startForwarding();
}

void LocalProxyWorker::startForwarding()
{
    pumpBuffers_ = PumpBuffers::take();
    if (!pumpBuffers_) {
        ZLOG_ERROR << "No memory for the buffers of a tunnel's connection to " << deviceHost_
                   << ": the connection is closed";
        stop();
        return;
    }
    forwardZarvoToTcp();
    // The client has often written its first bytes by the time the stream
    // opens: they are read in place on any thread.
    forwardTcpToZarvo(std::max(1, pumpReadsInPlace(socket_)));
}

void LocalProxyWorker::forwardZarvoToTcp()
{
    ZLOG_TRACE << "stream_->asyncReadSom";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    stream_->asyncReadSome(pumpBuffers_->toClient(), PumpBuffers::BUFFER_SIZE,
                           [self](const boost::system::error_code& error, size_t bytes) {
                               self->dataReadFromZarvo(error, bytes);
                           });
}

void LocalProxyWorker::dataReadFromZarvo(const boost::system::error_code& error, size_t bytes)
{
    ZLOG_TRACE << "LocalProxyWorker::dataReadFromZarvo " << error.message() << " transferred " << bytes;
    if (error) {
        stopZarvoToTcp();
        return;
    }
    boost::system::error_code writeError;
    const size_t written = writeToTcpNow(pumpBuffers_->toClient(), bytes, writeError);
    if (writeError || written == bytes) {
        dataWroteToTcp(writeError);
        return;
    }
    ZLOG_TRACE << "boost::asio::async_write";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    boost::asio::async_write(socket_, boost::asio::buffer(pumpBuffers_->toClient() + written, bytes - written),
                             pumpStep([self](const boost::system::error_code& asyncError, size_t) {
                                 self->dataWroteToTcp(asyncError);
                             }));
}

size_t LocalProxyWorker::writeToTcpNow(const uint8_t* bytes, size_t length, boost::system::error_code& error)
{
    size_t written = 0;
    // A socket left blocking would block this thread: it is written asynchronously only.
    if (!socket_.non_blocking())
        return written;
    while (written < length && !error)
        written += socket_.write_some(boost::asio::buffer(bytes + written, length - written), error);
    if (error == boost::asio::error::would_block)
        error.clear();
    return written;
}

void LocalProxyWorker::dataWroteToTcp(const boost::system::error_code& error)
{
    ZLOG_TRACE << "LocalProxyWorker::dataWroteToTcp " << error.message();
    if (!error) {
        forwardZarvoToTcp();
        return;
    }
    stream_->forceClose();
    stopZarvoToTcp();
}

void LocalProxyWorker::stopZarvoToTcp()
{
    shutdownSocket(boost::asio::socket_base::shutdown_send);
    partEnded();
}

void LocalProxyWorker::forwardTcpToZarvo(int readsInPlace)
{
    // A socket left blocking would block this thread: it is read asynchronously only.
    for (int read = 0; read < readsInPlace && socket_.non_blocking(); ++read) {
        boost::system::error_code error;
        const size_t bytes =
            socket_.read_some(boost::asio::buffer(pumpBuffers_->toDevice(), PumpBuffers::BUFFER_SIZE), error);
        if (error == boost::asio::error::would_block)
            break;
        if (!putReadIntoStream(error, bytes))
            return;
    }
    ZLOG_TRACE << "socket_.async_read_some";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    socket_.async_read_some(boost::asio::buffer(pumpBuffers_->toDevice(), PumpBuffers::BUFFER_SIZE),
                            pumpStep([self](const boost::system::error_code& error, size_t bytes) {
                                self->dataReadFromTcp(error, bytes);
                            }));
}

void LocalProxyWorker::dataReadFromTcp(const boost::system::error_code& error, size_t bytes)
{
    ZLOG_TRACE << "LocalProxyWorker::dataReadFromTcp " << error.message();
    if (putReadIntoStream(error, bytes))
        forwardTcpToZarvo(pumpReadsInPlace(socket_));
}

bool LocalProxyWorker::putReadIntoStream(const boost::system::error_code& error, size_t bytes)
{
    if (error) {
        stopTcpToZarvo(error);
        return false;
    }
    // What the send ring takes at once needs no posted completion before the
    // next read; only the rest waits for room.
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    return writeToStream(pumpBuffers_->toDevice(), bytes,
                         [self](const boost::system::error_code& writeError) { self->dataWroteToStream(writeError); });
}

void LocalProxyWorker::dataWroteToStream(const boost::system::error_code& error)
{
    ZLOG_TRACE << "LocalProxyWorker::dataWroteToStream" << error.message();
    if (!error) {
        forwardTcpToZarvo(pumpReadsInPlace(socket_));
        return;
    }
    stopTcpToZarvo(error);
}

void LocalProxyWorker::stopTcpToZarvo(const boost::system::error_code& reason)
{
    ZLOG_TRACE << "stream_->asyncClose";
    std::shared_ptr<LocalProxyWorker> self = shared_from_this();
    stream_->asyncClose([self](const boost::system::error_code& error) { self->streamClosed(error); });
    // After the client's end of file nothing more can come: a shutdown
    // would only change the socket's state, which wakes an io thread.
    if (reason != boost::asio::error::eof)
        shutdownSocket(boost::asio::socket_base::shutdown_receive);
}

void LocalProxyWorker::streamClosed(const boost::system::error_code&)
{
    ZLOG_TRACE << "LocalProxyWorker::streamClosed";
    partEnded();
}

void LocalProxyWorker::partEnded()
{
    // The stream's close can complete while the device's last bytes still
    // wait in it or on their way to the client: stopping then would cut them
    // off. So the stop waits for the device-to-client pump's end as well.
    if (++endedParts_ == 2)
        stop();
}

bool LocalProxyWorker::endedByItself() const
{
    return endedParts_ == 2 && !setupThreadStarted_;
}

void LocalProxyWorker::stop()
{
    ZLOG_TRACE << "LocalProxyWorker::stop";
    if (std::shared_ptr<LocalProxyWorkerManager> manager = manager_.lock())
        manager->stop(shared_from_this());
}

bool LocalProxyWorker::stopFromManager()
{
    ZLOG_TRACE << "LocalProxyWorker::stopFromManager";
    runOnIoService(socket_.get_executor(), [this] { shutdownSocket(boost::asio::socket_base::shutdown_both); });
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        stoppedFromManager_ = true;
        if (stream_) {
            ZLOG_TRACE << "stream_->forceClose";
            stream_->forceClose();
        }
    }
    if (setupThread_)
        setupThread_->join();
    return true;
}

void LocalProxyWorker::shutdownSocket(boost::asio::socket_base::shutdown_type what)
{
    boost::system::error_code ignored;
    socket_.shutdown(what, ignored);
}

void LocalProxyWorker::joinOrDetachSetupThread()
{
    if (!setupThread_ || !setupThread_->joinable())
        return;
    // The last reference may go on the set-up thread itself.
    if (setupThread_->get_id() == boost::this_thread::get_id())
        setupThread_->detach();
    else
        setupThread_->join();
}

} // namespace zarvo
