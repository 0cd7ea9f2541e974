#include "comm/streaming/streamc.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadsack.h"
#include "comm/packet/payloadwindow.h"
#include "comm/streaming/framingstreamconfig.h"
#include "comm/streaming/framingstreammanager.h"
#include "comm/streaming/streamsingleton.h"
#include "crypto/cryptocontext.h"
#include "uzarvo/uzarvo_stream_adapter.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

const char* const hintTexts[] = {"Ok",
                                 "Stream Closed",
                                 "Invalid Stream",
                                 "Read or write error",
                                 "Argument Error",
                                 "Unable to acknowledge data",
                                 "Acknowledging too much data"};

const boost::system::error_category* const streamcErrorCategoryAtStart = &get_streamc_error_category();

boost::system::error_code zarvoSuccess()
{
    return make_error_code(ZarvoErrc::success);
}

// A configured value outside what a stream can use is brought into range
// with one warn line.
uint16_t clamped(const char* name, uint16_t value, uint16_t lowest, uint16_t highest)
{
    uint16_t result = std::min(std::max(value, lowest), highest);
    if (result != value)
        ZLOG_WARN << "stream " << name << " " << value << " is out of range, using " << result;
    return result;
}

Framing::result_t resultOfHint(uzarvo_stream_hint hint, bool gotBytes)
{
    switch (hint) {
    case UZARVO_STREAM_HINT_OK:
        return gotBytes ? Framing::OK : Framing::NONE_AVAIL;
    case UZARVO_STREAM_HINT_STREAM_CLOSED:
    case UZARVO_STREAM_HINT_READ_OR_WRITE_ERROR:
        return Framing::CLOSED;
    case UZARVO_STREAM_HINT_INVALID_STREAM:
    case UZARVO_STREAM_HINT_ARGUMENT_ERROR:
    case UZARVO_STREAM_HINT_UNABLE_TO_ACKNOWLEDGE:
        return Framing::ERR;
    default:
        ZLOG_ERROR << "invalid error code returned";
        return Framing::ERR;
    }
}

} // namespace

const char* StreamCError::name() const noexcept
{
    return "Stream errors";
}

std::string StreamCError::message(int code) const
{
    if (code >= 0 && code < static_cast<int>(sizeof hintTexts / sizeof hintTexts[0]))
        return hintTexts[code];
    return "default stream error message " + std::to_string(code);
}

const boost::system::error_category& get_streamc_error_category()
{
    static const StreamCError category;
    return category;
}

boost::system::error_code make_error_code(uzarvo_stream_hint hint)
{
    return boost::system::error_code(hint, get_streamc_error_category());
}

uint16_t StreamC::largestSegment()
{
    // A DATA packet of a stream: header with its optional fields, CRYPTO head
    // and code, the protected data, WINDOW (20), a four-pair SACK (36).
    constexpr size_t udpPayloadMax = 65507;
    constexpr size_t headerMax = Header::fixedLength + 8;
    constexpr size_t cryptoHead = 6;
    constexpr size_t streamPayloads = 20 + 4 + 8 * zarvo_stream_sack_data::maxPairs;
    // The packet core refuses CRYPTO data beyond this under 0x230A.
    constexpr size_t cryptoDataMax = 65471;
    const CryptoContext::code_t code = CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;
    const size_t budget = udpPayloadMax - headerMax - cryptoHead - streamPayloads - CryptoContext::verificationLength(code);
    size_t segment = std::min(budget, cryptoDataMax);
    while (segment > 0 && CryptoContext::requiredLength(code, segment) > budget)
        --segment;
    return static_cast<uint16_t>(segment);
}

boost::shared_ptr<StreamC> StreamC::create(const boost::shared_ptr<Framing>& framing, uint16_t tag)
{
    ZLOG_TRACE << "Creating streamc with tag " << tag;
    boost::shared_ptr<StreamC> stream(new StreamC(framing, tag), &StreamC::deleter);
    StreamSingleton::accessInstance()->add(stream);
    if (boost::shared_ptr<FramingStreamManager> manager = framing->getStreamManager())
        manager->addStream(stream);
    return stream;
}

StreamC::StreamC(const boost::shared_ptr<Framing>& framing, uint16_t tag)
    : framing_(framing), timer_(ZarvoIoServiceSingleton::instance()), tracker_("zarvo::StreamC")
{
    uzarvo_stream_init_data_structure(&stream_);
    stream_.streamTag = tag;
}

StreamC::~StreamC()
{
    // Segments still queued or in flight belong to the control block.
    zarvo_stream_tcb_release(&stream_);
}

void StreamC::deleter(StreamC* stream)
{
    stream->selfDestruct();
}

void StreamC::selfDestruct()
{
    StreamSingleton::accessInstance()->remove(&stream_);
    if (boost::shared_ptr<Framing> framing = framing_.lock())
        if (boost::shared_ptr<FramingStreamManager> manager = framing->getStreamManager())
            manager->removeStream(stream_.streamTag);
    delete this;
}

void StreamC::initConfigLocked(const FramingStreamConfig& config)
{
    const uint16_t largest = largestSegment();
    zarvo_stream_tcb_config& requested = stream_.tcb.requestedCfg;
    requested.recvPacketSize = clamped("recvPacketSize", config.recvPacketSize, 1, largest);
    requested.recvWinSize = clamped("recvWinSize", config.recvWinSize, 1, UINT16_MAX);
    requested.xmitPacketSize = clamped("xmitPacketSize", config.xmitPacketSize, 1, largest);
    requested.xmitWinSize = clamped("xmitWinSize", config.xmitWinSize, 1, UINT16_MAX);
    requested.maxRetrans = config.maxRetrans;
    requested.timeoutMsec = config.timeoutMsec;
    requested.enableWSRF = config.enableWSRF ? 1 : 0;
    requested.enableSACK = config.enableSACK ? 1 : 0;
    stream_.staticTimeoutMsec = static_cast<uint16_t>(Configuration::instance->streamDefaultTimeoutMsec(false));
    stream_.maxRetransmissionTime =
        static_cast<uint16_t>(Configuration::instance->streamMaxRetransmissionTime(false));
}

void StreamC::initConfig(const FramingStreamConfig& config)
{
    initConfigLocked(config);
}

void StreamC::open(const FramingStreamConfig& config)
{
    Lock lock(mutex_);
    ZLOG_TRACE << "StreamC::open";
    initConfigLocked(config);
    zarvo_stream_tcb_open(&stream_);
    initStreamTimer();
}

void StreamC::startResponder(const FramingStreamConfig& config)
{
    Lock lock(mutex_);
    initConfigLocked(config);
    initStreamTimer();
}

void StreamC::releaseWhenClosed()
{
    Lock lock(mutex_);
    releaseWhenClosed_ = true;
    zarvoSetFutureStamp(&lingerDeadline_, LINGER_MS);
    uzarvo_stream_close(&stream_);
    checkTimersAndEvents();
}

void StreamC::put(const std::shared_ptr<Packet>& packet)
{
    std::shared_ptr<PayloadWindow> window = packet->payloads().getPayloadTyped<PayloadWindow>(Payload::WINDOW);
    if (!window)
        return;
    std::shared_ptr<PayloadSack> sackPayload = packet->payloads().getPayloadTyped<PayloadSack>(Payload::SACK);
    std::shared_ptr<PayloadCrypto> crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    PayloadCrypto::DataPtr data = crypto ? crypto->getData() : PayloadCrypto::DataPtr();
    Lock lock(mutex_);
    zarvo_stream_sack_data sack = {};
    if (sackPayload) {
        PayloadSack::Ranges ranges;
        sackPayload->getSack(ranges);
        for (const PayloadSack::Range& range : ranges) {
            if (sack.count == zarvo_stream_sack_data::maxPairs)
                break;
            sack.pairs[sack.count++] = {range.first, range.second};
        }
    }
    const uint8_t* body = nullptr;
    size_t length = 0;
    zarvo_win_info info = {};
    if (!window->getWindowInfo(&body, &length) || !readWindow(body, length, &info)) {
        ZLOG_ERROR << "cannot read window";
        return;
    }
    const size_t dataLength = data ? data->size() : 0;
    zarvo_stream_tcb_event(&stream_, &info, dataLength > 0 ? data->data() : nullptr,
                           static_cast<int32_t>(std::min<size_t>(dataLength, INT32_MAX)), &sack);
    checkTimersAndEvents();
}

bool StreamC::readWindow(const uint8_t* body, size_t length, zarvo_win_info* info)
{
    if (length > UINT16_MAX || !zarvo_stream_read_window(body, static_cast<uint16_t>(length), info))
        return false;
    if ((info->type & 0x80) != 0)
        return true;
    if (info->idCP != stream_.idCP || info->idSP != stream_.idSP)
        ZLOG_TRACE << "type: " << unsigned(info->type) << ", illegal stream id (" << info->idCP << "," << info->idSP
                   << ", expect (" << stream_.idCP << "," << stream_.idSP << ")";
    return true;
}

StreamC::Stats StreamC::getStats()
{
    Lock lock(mutex_);
    Stats stats = {};
    uzarvo_stream_get_stats(&stream_, &stats.record);
    const zarvo_stream_tcb& tcb = stream_.tcb;
    stats.srtt = tcb.srtt;
    stats.rttVar = tcb.rttVar;
    stats.rto = tcb.rto;
    stats.cwnd = uzarvo_cwnd_get(tcb.cwnd);
    stats.ssThreshold = tcb.ssThreshold;
    stats.flightSize = tcb.flightSize;
    stats.peerWindow = tcb.xmitLimit - tcb.xmitFirst;
    stats.advertisedWindow = uzarvo_stream_advertised_window_size(&tcb);
    return stats;
}

bool StreamC::buildAndSendPacket(uint8_t type, uint32_t seq, const uint8_t* options, uint16_t optionsLength,
                                 const uint8_t* data, uint16_t size, const zarvo_stream_sack_data* sack)
{
    uint8_t body[ZARVO_WINDOW_MAX_LENGTH];
    uint32_t ack = 0;
    const uint16_t length = zarvo_stream_prepare_window(&stream_, type, seq, options, optionsLength, body, &ack);
    Framing::PayloadVector payloads;
    payloads.push_back(std::make_shared<PayloadWindow>(body, length));
    if (sack != nullptr && sack->count > 0) {
        PayloadSack::Ranges ranges;
        for (uint32_t i = 0; i < std::min(sack->count, zarvo_stream_sack_data::maxPairs); ++i)
            ranges.emplace_back(sack->pairs[i].start, sack->pairs[i].end);
        payloads.push_back(std::make_shared<PayloadSack>(std::move(ranges)));
    }
    boost::shared_ptr<Framing> framing = framing_.lock();
    if (!framing) {
        ZLOG_TRACE << "Framing is gone.";
        return false;
    }
    OBuffer segment(data, data != nullptr ? size : 0);
    segment.iSkip(segment.size());
    if (framing->send(segment, stream_.streamTag, true, payloads) != Framing::OK) {
        ZLOG_TRACE << "Could not send packet, probably because of network congestion";
        return false;
    }
    zarvo_stream_window_sent(&stream_, ack);
    return true;
}

bool StreamC::initBuffers()
{
    const zarvo_stream_tcb_config& cfg = stream_.tcb.cfg;
    try {
        xmitRing_.assign(cfg.xmitWinSize, zarvo_xmit_buffer{});
        recvRing_.assign(cfg.recvWinSize, zarvo_recv_buffer{});
        recvData_.reset(new uint8_t[static_cast<size_t>(cfg.recvWinSize) * cfg.recvPacketSize]);
    } catch (const std::bad_alloc&) {
        ZLOG_ERROR << "no memory for the rings of stream " << stream_.streamTag;
        return false;
    }
    for (size_t k = 0; k < recvRing_.size(); ++k)
        recvRing_[k].data = recvData_.get() + k * cfg.recvPacketSize;
    stream_.tcb.xmitBuffers = xmitRing_.data();
    stream_.tcb.recvBuffers = recvRing_.data();
    return true;
}

bool StreamC::isConnectionReliable()
{
    boost::shared_ptr<Framing> framing = framing_.lock();
    return framing && framing->isReliable();
}

// ---- the pulse; every member below runs with mutex_ held

void StreamC::initStreamTimer()
{
    nextEvent_ = zarvoGetStamp();
    timer_.expires_after(std::chrono::milliseconds(0));
    waitForPulse();
}

void StreamC::waitForPulse()
{
    timer_.async_wait(boost::bind(&StreamC::onTimedEvent, shared_from_this(), boost::placeholders::_1));
}

void StreamC::onTimedEvent(const boost::system::error_code& error)
{
    Lock lock(mutex_);
    zarvo_stream_tcb_check_xmit(&stream_, true, false);
    checkEvents();
    releaseIfDone();
    if (released_)
        return;
    if (error != boost::asio::error::operation_aborted) {
        nextEvent_ = zarvoGetStamp() + PULSE_MAX_MS;
        zarvo_stream_tcb_update_next_event(&stream_, &nextEvent_);
        resetStreamPulse();
    }
    // The timer is not thread-safe: it is armed only under the lock.
    waitForPulse();
}

void StreamC::resetStreamPulse()
{
    zarvo_stamp_t now = zarvoGetStamp();
    int64_t delay = zarvoStampDiff(&nextEvent_, &now);
    if (delay < 0) {
        ZLOG_ERROR << "negative timeout " << delay << "ms changing timeout to 100ms";
        delay = 100;
    } else if (delay > PULSE_MAX_MS + 500) {
        ZLOG_ERROR << "timeout too large " << delay << " setting timeout to 100ms";
        delay = 100;
    }
    timer_.expires_after(std::chrono::milliseconds(delay));
}

void StreamC::updateTimeOut()
{
    if (released_ || nextEvent_ == 0)
        return;
    zarvo_stamp_t candidate = zarvoGetStamp() + PULSE_MAX_MS;
    zarvo_stream_tcb_update_next_event(&stream_, &candidate);
    if (candidate < nextEvent_) {
        nextEvent_ = candidate;
        resetStreamPulse();
    }
}

void StreamC::checkTimersAndEvents()
{
    updateTimeOut();
    checkEvents();
    releaseIfDone();
}

template <typename Work> void StreamC::postWork(Work work)
{
    boost::asio::post(ZarvoIoServiceSingleton::instance(), boost::bind(work, shared_from_this()));
}

// Calls the handler on the io service and leaves the member empty without
// ever copying it: a handler may hold the last reference to the stream's
// user, whose destruction releases the stream, so no copy of it may be
// dropped under the stream's lock.
template <typename Handler, typename... Args> void StreamC::postHandingOver(Handler& handler, Args... args)
{
    boost::asio::post(ZarvoIoServiceSingleton::instance(),
                      [handler = std::exchange(handler, Handler()), args...] { handler(args...); });
}

void StreamC::checkEvents()
{
    uint8_t& flags = stream_.flags;
    if (flags & ZARVO_STREAM_EV_READABLE)
        postWork(&StreamC::readSomeData);
    if (flags & ZARVO_STREAM_EV_WRITABLE)
        postWork(&StreamC::writeSomeData);
    if (flags & ZARVO_STREAM_EV_READ_END)
        postWork(&StreamC::readSomeData);
    if (flags & ZARVO_STREAM_EV_CLOSING)
        postWork(&StreamC::writeSomeData);
    if (flags & ZARVO_STREAM_EV_CLOSED) {
        postWork(&StreamC::writeSomeData);
        postWork(&StreamC::readSomeData);
        if (closeHandler_)
            postHandingOver(closeHandler_, zarvoSuccess());
    }
    flags = 0;
}

void StreamC::releaseIfDone()
{
    if (!releaseWhenClosed_ || released_)
        return;
    if (!zarvo_stream_tcb_is_closed(&stream_)) {
        if (!zarvoIsStampPassed(&lingerDeadline_))
            return;
        ZLOG_WARN << "stream " << stream_.streamTag << " not closed within " << LINGER_MS << " ms, resetting it";
        zarvo_stream_tcb_force_close(&stream_);
    }
    releaseLocked();
}

void StreamC::releaseLocked()
{
    released_ = true;
    timer_.cancel();
}

// ---- posted work

void StreamC::readSomeData()
{
    Lock lock(mutex_);
    if (!readHandler_)
        return;
    uzarvo_stream_hint hint;
    size_t read = uzarvo_stream_read_buf(&stream_, readBuffer_, readLength_, &hint);
    if (read == 0 && hint == UZARVO_STREAM_HINT_OK)
        return;
    postHandingOver(readHandler_, make_error_code(hint), read);
    checkTimersAndEvents();
}

void StreamC::writeSomeData()
{
    Lock lock(mutex_);
    if (!writeHandler_)
        return;
    uzarvo_stream_hint hint;
    size_t written = uzarvo_stream_write(&stream_, writeBuffer_, writeLength_, &hint);
    if (written == 0 && hint == UZARVO_STREAM_HINT_OK)
        return;
    postHandingOver(writeHandler_, make_error_code(hint), written);
    checkTimersAndEvents();
}

// ---- the interface

Framing::result_t StreamC::send(const uint8_t* bytes, size_t length, size_t& written)
{
    Lock lock(mutex_);
    uzarvo_stream_hint hint;
    size_t taken = uzarvo_stream_write(&stream_, bytes, length, &hint);
    Framing::result_t result = resultOfHint(hint, true);
    written = result == Framing::OK ? taken : 0;
    checkTimersAndEvents();
    return result;
}

Framing::result_t StreamC::recv(uint8_t* buffer, size_t length, size_t& read)
{
    Lock lock(mutex_);
    uzarvo_stream_hint hint;
    size_t got = uzarvo_stream_read_buf(&stream_, buffer, length, &hint);
    Framing::result_t result = resultOfHint(hint, got > 0);
    read = result == Framing::OK ? got : 0;
    checkTimersAndEvents();
    return result;
}

void StreamC::asyncReadSome(uint8_t* buffer, size_t length, IoHandler handler)
{
    Lock lock(mutex_);
    // A replaced handler leaves with the parameter, after the lock.
    readHandler_.swap(handler);
    readBuffer_ = buffer;
    readLength_ = length;
    postWork(&StreamC::readSomeData);
}

void StreamC::asyncWriteSome(const uint8_t* bytes, size_t length, IoHandler handler)
{
    if (length == 0) {
        boost::asio::post(ZarvoIoServiceSingleton::instance(),
                          boost::bind(handler, make_error_code(UZARVO_STREAM_HINT_OK), size_t(0)));
        return;
    }
    Lock lock(mutex_);
    writeHandler_.swap(handler);
    writeBuffer_ = bytes;
    writeLength_ = length;
    postWork(&StreamC::writeSomeData);
}

void StreamC::asyncWriteAll(const uint8_t* bytes, size_t length, IoHandler handler)
{
    startWriteSomeOfAll(bytes, length, 0, std::move(handler));
}

void StreamC::startWriteSomeOfAll(const uint8_t* bytes, size_t length, size_t offset, IoHandler handler)
{
    asyncWriteSome(bytes + offset, length - offset,
                   boost::bind(&StreamC::writeSomeOfAllHandler, shared_from_this(), bytes, length, offset, handler,
                               boost::placeholders::_1, boost::placeholders::_2));
}

void StreamC::writeSomeOfAllHandler(const uint8_t* bytes, size_t length, size_t offset, const IoHandler& handler,
                                    const boost::system::error_code& error, size_t written)
{
    size_t total = offset + written;
    if (!error && total < length)
        startWriteSomeOfAll(bytes, length, total, handler);
    else
        handler(error, total);
}

void StreamC::asyncClose(CloseHandler handler)
{
    {
        Lock lock(mutex_);
        if (uzarvo_stream_is_closed(&stream_))
            boost::asio::post(ZarvoIoServiceSingleton::instance(), boost::bind(handler, zarvoSuccess()));
        else
            closeHandler_.swap(handler);
    }
    close();
}

bool StreamC::available()
{
    Lock lock(mutex_);
    const uint8_t* data = nullptr;
    uzarvo_stream_hint hint;
    return uzarvo_stream_read(&stream_, &data, &hint) > 0 && hint == UZARVO_STREAM_HINT_OK;
}

bool StreamC::close()
{
    Lock lock(mutex_);
    uzarvo_stream_close(&stream_);
    checkTimersAndEvents();
    return uzarvo_stream_is_closed(&stream_);
}

bool StreamC::forceClose()
{
    Lock lock(mutex_);
    uzarvo_stream_force_close(&stream_);
    checkTimersAndEvents();
    return true;
}

bool StreamC::closeWrite()
{
    return close();
}

bool StreamC::isOpen()
{
    Lock lock(mutex_);
    return uzarvo_stream_is_open(&stream_);
}

bool StreamC::isClosed()
{
    Lock lock(mutex_);
    return uzarvo_stream_is_closed(&stream_);
}

bool StreamC::isWriteable()
{
    Lock lock(mutex_);
    return uzarvo_stream_is_writeable(&stream_);
}

void StreamC::release()
{
    Lock lock(mutex_);
    releaseLocked();
    checkTimersAndEvents();
}

} // namespace zarvo
