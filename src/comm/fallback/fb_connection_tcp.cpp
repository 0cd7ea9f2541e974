/*
 * Carries relay packets over one TCP stream: it connects, sends the handshake request, reads one
 * answer, has it verified and enters the data phase, each step started by the completion of the
 * one before. Pending stream operations capture a shared reference, so the object outlives their
 * callbacks. A failed handshake exchange or send goes to stop(), which has the manager drop and
 * close the connection. A flag under the mutex admits one send at a time, while receives go
 * straight to the stream.
 */
#include "comm/fallback/fb_connection_tcp.h"

#include "base/log.h"
#include "comm/fallback/fb_connection_cache.h"
#include "comm/fallback/fb_connection_manager.h"
#include "comm/packet/packet.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

ZARVO_LOG_MODULE(FALLBACK);

namespace zarvo {

namespace {

// Room for any packet the gateway can answer with.
constexpr std::size_t handshakeBufferSize = 65536;

} // namespace

FallbackConnectionTCP::IoServiceHold::~IoServiceHold()
{
    // Only the last holder stops the service; release keeps that stop off the
    // service's own workers, where a relay's last reference often goes.
    if (service.use_count() == 1)
        ZarvoIoService::release(std::move(service));
}

boost::shared_ptr<FallbackConnectionTCP> FallbackConnectionTCP::create(
    const std::shared_ptr<ZarvoIoService>& ioService, const FallbackConnectionContext::Ptr& context,
    const boost::shared_ptr<FallbackConnectionManager>& manager)
{
    // The deleter takes the connection out of the diagnostics registry before freeing it;
    // make_shared would bypass that.
    boost::shared_ptr<FallbackConnectionTCP> connection(new FallbackConnectionTCP(ioService, context, manager),
                                                        &FallbackConnectionTCP::selfDestruct);
    FallbackConnectionRegister(connection.get(), false);
    // From here the manager holds a reference, so the connection stays alive when the caller drops
    // its own, until the manager lets go.
    manager->add(connection);
    return connection;
}

FallbackConnectionTCP::FallbackConnectionTCP(const std::shared_ptr<ZarvoIoService>& ioService,
                                             const FallbackConnectionContext::Ptr& context,
                                             const boost::shared_ptr<FallbackConnectionManager>& manager)
    : ioService_{ioService}, manager_(manager), tracker_("zarvo::FallbackConnectionTCP"),
      stream_(ioService->getIoService()), remote_(context->tcpEndpoint), context_(context)
{
    ZLOG_AT(LogMask::log) << "CREATE FallbackConnectionTCP @ " << this;
}

FallbackConnectionTCP::~FallbackConnectionTCP() { ZLOG_AT(LogMask::log) << "DTOR FallbackConnectionTCP @ " << this; }

void FallbackConnectionTCP::selfDestruct(FallbackConnectionTCP* connection)
{
    ZLOG_AT(LogMask::log) << "DELETE FallbackConnectionTCP @ " << connection;
    // Unregistered before the delete, since a dump on another thread may call methods through the
    // registered pointer until this returns.
    FallbackConnectionUnregister(connection);
    delete connection;
}

std::string FallbackConnectionTCP::stateString() const
{
    static const char* const names[] = {"FB_INIT", "FB_CONNECTING", "FB_HANDSHAKE", "FB_DATA", "FB_CLOSED"};
    // Read once, so the range check and the index use the same value even if another thread
    // changes the state in between. The names must stay in the numeric order of the states.
    const int state = state_;
    return state >= FB_INIT && state <= FB_CLOSED ? names[state] : "?";
}

void FallbackConnectionTCP::asyncConnect(ConnectHandler handler)
{
    ZLOG_TRACE << name_ << " asyncConnect";
    state_ = FB_CONNECTING;
    stream_.asyncConnect(context_->tcpEndpoint,
                         [self = shared_from_this(), handler](const boost::system::error_code& error) {
                             self->handleConnect(error, handler);
                         });
}

void FallbackConnectionTCP::handleConnect(const boost::system::error_code& error, const ConnectHandler& handler)
{
    ZLOG_TRACE << name_ << " handleConnect";
    if (error) {
        ZLOG_ERROR << name_ << " async_connect failed: " << error.value() << ": " << error.message();
        // A relay that never connected has nothing to close, but must not
        // stay listed until the client peer stops.
        manager_->remove(shared_from_this());
        handler(error);
        return;
    }
    state_ = FB_HANDSHAKE;
    const FallbackConnectionBase::Bytes packet = FallbackConnectionBase::buildHandshakePacket(name_, context_);
    if (!packet) {
        ZLOG_ERROR << name_ << " cannot make fallback handshake packet.";
        manager_->remove(shared_from_this());
        handler(make_error_code(ZarvoErrc::noHandshakePacket));
        return;
    }
    // The send may still need these bytes after this method has returned. Sharing them with the
    // completion handler keeps them alive, and at one address however often the handler is copied.
    const Bytes bytes = std::make_shared<std::vector<uint8_t>>(*packet);
    ZLOG_AT(LogMask::trffc) << name_ << " send Handshake(" << bytes->size() << ")";
    stream_.asyncSendPacket(bytes->data(), bytes->size(),
                            [self = shared_from_this(), bytes, handler](const boost::system::error_code& error) {
                                self->handleWriteHandshake(error, handler);
                            });
}

void FallbackConnectionTCP::handleWriteHandshake(const boost::system::error_code& error,
                                                 const ConnectHandler& handler)
{
    if (error) {
        ZLOG_TRACE << name_ << " " << error.message();
        fail(error, handler);
        return;
    }
    const Bytes buffer = std::make_shared<std::vector<uint8_t>>(handshakeBufferSize);
    stream_.asyncRecvPacket(buffer->data(), buffer->size(),
                            [self = shared_from_this(), buffer, handler](const boost::system::error_code& error,
                                                                         std::size_t length) {
                                self->handleReadHandshake(error, length, buffer, handler);
                            });
}

void FallbackConnectionTCP::handleReadHandshake(const boost::system::error_code& error, std::size_t length,
                                                const Bytes& buffer, const ConnectHandler& handler)
{
    if (error) {
        ZLOG_TRACE << name_ << " ERROR reading handshake" << error.value() << ": " << error.message();
        fail(error, handler);
        return;
    }
    Packet packet(gsl::span<const uint8_t>(buffer->data(), length), Endpoint());
    // The answer must be exactly as long as its header says: a header announcing 40 bytes with 36
    // received is refused before any verification.
    if (packet.lengthFromHeader() != length) {
        fail(make_error_code(ZarvoErrc::bufferTooSmall), handler);
        return;
    }
    if (!FallbackConnectionBase::verifyHandshake(buffer->data(), length, packet, name_, context_)) {
        // Set here too because stop() reaches close() only while the manager still holds the
        // connection.
        state_ = FB_CLOSED;
        fail(make_error_code(ZarvoErrc::handshakeRejected), handler);
        return;
    }
    // Entered before the handler runs, which may start sending or receiving at once and must find
    // the connection open.
    state_ = FB_DATA;
    ZLOG_TRACE << name_ << " Handshake verified. starting DATA phase.";
    handler(boost::system::error_code());
}

void FallbackConnectionTCP::fail(const boost::system::error_code& error, const ConnectHandler& handler)
{
    stop();
    handler(error);
}

void FallbackConnectionTCP::asyncSendPacket(const uint8_t* data, std::size_t length, SendHandler handler)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sending_) {
            // The refusal is posted, so the handler never runs inside the caller's own
            // asyncSendPacket call or under mutex_. The send in progress keeps its handler.
            boost::asio::post(ioService_.service->getIoService(), [handler = std::move(handler)] {
                handler(make_error_code(ZarvoErrc::alreadySending));
            });
            return;
        }
        sending_ = true;
        sendHandler_ = std::move(handler);
    }
    // The stream's handler holds only the reference, which fits in the
    // function's own buffer: a wrapped send handler would be cloned on the
    // heap at every copy that building the stream's handler makes.
    stream_.asyncSendPacket(data, length, [self = shared_from_this()](const boost::system::error_code& error) {
        SendHandler handler;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            // Taken out while sending_ is still true, so no new send can store its handler before
            // this one has been removed.
            handler.swap(self->sendHandler_);
        }
        self->packetSent(error, handler);
    });
}

void FallbackConnectionTCP::packetSent(const boost::system::error_code& error, const SendHandler& handler)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before the handler is called, and the mutex released, so the handler can start
        // the next send itself; otherwise that send would be refused or would deadlock on mutex_.
        sending_ = false;
    }
    if (error) {
        stop();
        ZLOG_DEBUG << name_ << " write(): " << error.value() << ": " << error.message();
    }
    handler(error);
}

// An error is passed on without stopping the connection, unlike a failed send. Overlapping
// receives are not checked for here; keeping to one is the caller's part.
void FallbackConnectionTCP::asyncRecvPacket(uint8_t* buffer, std::size_t capacity, RecvHandler handler)
{
    // The reference keeps the stream and its buffer alive until the read
    // completes, even when every owner has let go meanwhile.
    stream_.asyncRecvPacket(buffer, capacity,
                            [self = shared_from_this(), handler = std::move(handler)](
                                const boost::system::error_code& error, std::size_t length) { handler(error, length); });
}

bool FallbackConnectionTCP::stop()
{
    // The manager calls close() only if it still held the connection, so a second stop() finds
    // nothing to do.
    manager_->close(shared_from_this());
    return true;
}

// Reached through the manager, from stop() or when everything is closed. It does not take the
// connection out of the manager's set itself. The totals are read after the stream is closed.
bool FallbackConnectionTCP::close()
{
    ZLOG_DEBUG << name_ << " close() " << local_;
    stream_.close();
    state_ = FB_CLOSED;
    const ConnectionStats stats = stream_.stats();
    ZLOG_INFO << name_ << " FB CLOSED: sent=" << stats.writebytes << ", received=" << stats.readbytes
              << ", local=" << local_ << ", remote=" << remote_;
    return true;
}

} // namespace zarvo
