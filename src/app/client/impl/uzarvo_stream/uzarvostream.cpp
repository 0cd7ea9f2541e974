/*
 * Gives blocking, handle-style access to one stream on a device's control connection. Opening gets
 * the connection from the session's tunnel manager, waits for its framing to settle and opens a
 * stream through the framing's stream manager. Reads and writes then go straight to that stream,
 * and the framing's result codes are translated into this class's own. Reading, writing and
 * closing use the stream unchecked, so open must have succeeded first. A handle ends either gently
 * through the destructor, or through abandon, which resets the stream and waits for it to
 * disappear.
 */
#include "app/client/impl/uzarvo_stream/uzarvostream.h"

#include "app/client/impl/proxy/uzarvo_tunnel_manager.h"
#include "app/client/impl/session/session_interface.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/configuration.h"
#include "base/log.h"
#include "comm/streaming/framingstreamconfig.h"
#include "comm/streaming/framingstreammanager.h"
#include "comm/streaming/streamc.h"
#include "util/keep_alive_object.h"

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

FramingStreamConfig configuredStreamConfig()
{
    const Configuration& configuration = *Configuration::instance;
    FramingStreamConfig config;
    // Settings are narrowed to 16 bits, so they need to lie between 0 and 65535. A window size of
    // 0 turns off both WSRF and SACK.
    config.recvPacketSize = config.xmitPacketSize =
        static_cast<uint16_t>(configuration.streamDefaultPacketSize(false));
    config.recvWinSize = config.xmitWinSize = static_cast<uint16_t>(configuration.streamDefaultWindowSize(false));
    config.maxRetrans = static_cast<uint16_t>(configuration.streamDefaultMaxRetrans(false));
    config.timeoutMsec = static_cast<uint16_t>(configuration.streamDefaultTimeoutMsec(false));
    config.enableWSRF = config.enableSACK = config.recvWinSize != 0;
    return config;
}

bool settled(const FramingConnectionAdapter& adapter)
{
    // Dereferences the framing without a check, so callers test for a null one first.
    return adapter.framing()->isOpen() && adapter.framing()->isUnique();
}

// A stream the handle no longer needs: closed in order and released once
// closed, or reset after the linger bound.
void letGo(const boost::shared_ptr<StreamingInterface>& stream)
{
    if (boost::shared_ptr<StreamC> streamC = boost::dynamic_pointer_cast<StreamC>(stream)) {
        streamC->releaseWhenClosed();
        return;
    }
    stream->release();
}

} // namespace

UZarvoStream::UZarvoStream(std::shared_ptr<SessionInterface> session, const std::string& host)
    : session_(std::move(session)), host_(host)
{
}

UZarvoStream::~UZarvoStream()
{
    if (stream_)
        letGo(stream_);
}

int UZarvoStream::getStreamFromControlConnection(const std::shared_ptr<::AbstractConnection>& connection,
                                                 boost::shared_ptr<StreamingInterface>& stream)
{
    // Cleared up front so that every failure return leaves the caller with an empty pointer.
    stream.reset();
    auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection);
    if (!adapter || !adapter->framing()) {
        ZLOG_ERROR << "Internal error: unexpected connection type";
        return 1;
    }
    auto config = boost::make_shared<FramingStreamConfig>(configuredStreamConfig());
    boost::shared_ptr<Framing> framing = adapter->framing();
    if (!settled(*adapter)) {
        // The result of this wait is ignored on purpose of the check that follows: whether time
        // ran out or the framing failed, carriesStreams decides if a stream can be opened.
        ZLOG_TRACE << "Control framing is not yet open, waiting for up to " << FRAMING_SETTLE_MS << "milliseconds";
        // The framing announces its settling, connected or failed.
        framing->awaitUnique(std::chrono::milliseconds(FRAMING_SETTLE_MS));
    }
    // A framing whose every path failed, or that its keep-alive closed,
    // carries no stream: no use waiting for one.
    if (!UZarvoTunnelManager::carriesStreams(connection)) {
        ZLOG_ERROR << "The connection to the device failed, no stream opened";
        return 1;
    }
    boost::shared_ptr<FramingStreamManager> manager = framing->getStreamManager();
    if (manager)
        stream = manager->open(framing, config, OPEN_MS);
    if (!stream) {
        ZLOG_TRACE << "Open failed";
        return 1;
    }
    if (!stream->isOpen()) {
        ZLOG_ERROR << "Valid framing structure but state is not open";
        // The stream exists but is unusable, so it is closed and let go here; the caller sees only
        // an empty pointer and has nothing to clean up.
        stream->close();
        letGo(stream);
        stream.reset();
        return 1;
    }
    return 0;
}

boost::shared_ptr<StreamingInterface>
UZarvoStream::startStreamOnSettledConnection(const std::shared_ptr<::AbstractConnection>& connection)
{
    // Makes the same checks as getStreamFromControlConnection but never waits for settling: an
    // unsettled framing gives an empty pointer at once, so the caller must test the result.
    auto adapter = std::dynamic_pointer_cast<FramingConnectionAdapter>(connection);
    if (!adapter || !adapter->framing() || !settled(*adapter) || !UZarvoTunnelManager::carriesStreams(connection))
        return {};
    boost::shared_ptr<Framing> framing = adapter->framing();
    boost::shared_ptr<FramingStreamManager> manager = framing->getStreamManager();
    if (!manager)
        return {};
    return manager->openAsync(framing, boost::make_shared<FramingStreamConfig>(configuredStreamConfig()), OPEN_MS);
}

UZarvoStream::UZarvoStreamError UZarvoStream::open()
{
    ZLOG_TRACE << "streamOpen begin " << host_;
    int error = 0;
    std::shared_ptr<::AbstractConnection> connection =
        session_->uzarvoTunnelManager()->getOrCreateConnection(host_, session_, error);
    if (!connection) {
        ZLOG_ERROR << "Could not create connection to " << host_ << ", error " << error;
        return STREAM_NO_CONNECTION;
    }
    // Any nonzero result is reported as STREAM_OPEN_FAILED, while STREAM_NO_CONNECTION is kept for
    // a connection that could not be obtained at all.
    return getStreamFromControlConnection(connection, stream_) == 0 ? STREAM_OK : STREAM_OPEN_FAILED;
}

UZarvoStream::UZarvoStreamError UZarvoStream::readIntoBuf(uint8_t* buffer, size_t size, size_t* length)
{
    size_t read = 0;
    switch (stream_->recvWaiting(buffer, size, read, receiveDeadline())) {
    case Framing::OK:
        *length = read;
        if (read != 0)
            ZLOG_TRACE << "streamRead returns ZARVO_OK with bytes: " << read;
        return STREAM_OK;
    // Having no data is not an error: STREAM_OK with length 0 means nothing this time, while the
    // end of the stream arrives as STREAM_CLOSED. The error cases leave length untouched.
    case Framing::NONE_AVAIL:
        *length = 0;
        return STREAM_OK;
    case Framing::CLOSED:
        return STREAM_CLOSED;
    case Framing::ERR:
        return STREAM_ABORTED;
    default:
        ZLOG_ERROR << "Could not read from stream";
        return STREAM_OPEN_FAILED;
    }
}

StreamingInterface::Deadline UZarvoStream::receiveDeadline() const
{
    // A negative time-out means no deadline. Otherwise the time counts from each read call: 500
    // allows half a second per read, and 0 gives a deadline that is already due.
    if (receiveTimeout_ < 0)
        return StreamingInterface::Deadline::max();
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(receiveTimeout_);
}

// Returns at most READ_CHUNK bytes, in a malloc block of exactly the size read, which the caller
// must release with free. On failure neither data nor length is written.
UZarvoStream::UZarvoStreamError UZarvoStream::read(uint8_t** data, size_t* length)
{
    uint8_t chunk[READ_CHUNK];
    size_t read = 0;
    UZarvoStreamError result = readIntoBuf(chunk, sizeof chunk, &read);
    if (result != STREAM_OK)
        return result;
    // malloc(0) may give null; the caller frees whatever it gets.
    auto* copy = static_cast<uint8_t*>(std::malloc(read));
    if (copy == nullptr && read != 0)
        return STREAM_OPEN_FAILED;
    // The guard matters because memcpy must not be given a null pointer, even for zero bytes.
    if (read != 0)
        std::memcpy(copy, chunk, read);
    *data = copy;
    *length = read;
    return STREAM_OK;
}

UZarvoStream::UZarvoStreamError UZarvoStream::write(const uint8_t* data, size_t length)
{
    ZLOG_TRACE << "Sending on stream " << stream_.get() << " - open? " << (stream_->isOpen() ? 1 : 0) << " len "
               << length;
    // Nothing to take: done without asking the stream, whatever its state.
    if (length == 0)
        return STREAM_OK;
    // No time-out of its own (the send time-out is only stored): a stream
    // whose peer has gone ends at its retransmission limit, which wakes the
    // wait, and so does its reset at shutdown.
    size_t written = 0;
    const Framing::result_t result =
        stream_->sendWaiting(data, length, written, StreamingInterface::Deadline::max());
    // A partial write counts as failure: if 60 of 100 bytes were taken, the caller gets
    // STREAM_CLOSED and is not told about the 60.
    return result == Framing::OK && written == length ? STREAM_OK : STREAM_CLOSED;
}

UZarvoStream::UZarvoStreamError UZarvoStream::close()
{
    // Waits only when close answers false, and then for at most CLOSE_MS. The outcome is STREAM_OK
    // either way, and the handle keeps the stream until its destructor lets it go.
    if (!stream_->close())
        stream_->waitUntilClosed(std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSE_MS));
    return STREAM_OK;
}

void UZarvoStream::abandon()
{
    if (!stream_)
        return;
    // Waits below, bounded by CLOSE_MS, until the stream is destroyed: its
    // last reference goes with its cancelled timer's handler.
    KeepAliveObject streamGone{std::chrono::milliseconds(CLOSE_MS)};
    // Must come before the release, while the stream can still be reached. The cast pointer lives
    // only inside this if, so it does not hold the stream alive during the final wait.
    if (boost::shared_ptr<StreamC> streamC = boost::dynamic_pointer_cast<StreamC>(stream_))
        streamC->holdUntilDestroyed(streamGone);
    stream_->forceClose();
    stream_->release();
    // Drops the handle's own reference before streamGone is destroyed at the end of the function;
    // otherwise the wait would be for a stream still held here. Afterwards a second abandon, or
    // the destructor, finds nothing to do.
    stream_.reset();
}

bool UZarvoStream::isOpen()
{
    return stream_ && stream_->isOpen();
}

UZarvoStream::UZarvoStreamError UZarvoStream::connectionType(Framing::connect_t& type)
{
    if (!stream_)
        return STREAM_OPEN_FAILED;
    auto adapter =
        std::dynamic_pointer_cast<FramingConnectionAdapter>(session_->uzarvoTunnelManager()->getConnection(host_));
    // With no framing behind the host any more, the answer is NO_TRANSCEIVER and still STREAM_OK.
    // Only a missing stream is an error, and type is then left unwritten.
    boost::shared_ptr<Framing> framing = adapter ? adapter->framing() : nullptr;
    type = framing ? framing->framingType() : Framing::NO_TRANSCEIVER;
    return STREAM_OK;
}

// Takes effect from the next read, because the deadline is computed anew on each call.
UZarvoStream::UZarvoStreamError UZarvoStream::setReceiveTimeout(int ms)
{
    receiveTimeout_ = ms;
    return STREAM_OK;
}

UZarvoStream::UZarvoStreamError UZarvoStream::setSendTimeout(int ms)
{
    sendTimeout_ = ms;
    return STREAM_OK;
}

} // namespace zarvo
