#include "comm/streaming/streamc.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/packet_buffer_pool.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadsack.h"
#include "comm/packet/payloadwindow.h"
#include "comm/streaming/connection_flight.h"
#include "comm/streaming/framingstreamconfig.h"
#include "comm/streaming/framingstreammanager.h"
#include "comm/streaming/streamsingleton.h"
#include "crypto/cryptocontext.h"
#include "uzarvo/uzarvo_stream_adapter.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/defer.hpp>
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
    boost::shared_ptr<FramingStreamManager> manager = framing->getStreamManager();
    if (manager && (stream->flight_ = manager->connectionFlight())) {
        // Room comes back with an acknowledgement that an io worker handles:
        // the woken stream sends on that worker once its handler returns,
        // where a post woke another worker for every share of room.
        stream->flightWake_ = [weak = boost::weak_ptr<StreamC>(stream)] {
            boost::asio::defer(ZarvoIoServiceSingleton::instance(), [weak] {
                if (boost::shared_ptr<StreamC> waiting = weak.lock())
                    waiting->resumeSending();
            });
        };
    }
    StreamSingleton::accessInstance()->add(stream);
    if (manager)
        manager->addStream(stream);
    return stream;
}

StreamC::StreamC(const boost::shared_ptr<Framing>& framing, uint16_t tag)
    : control_{{}, this}, stream_(control_.block), framing_(framing),
      pulseService_(framing ? framing->receivingService() : ZarvoIoServiceSingleton::instanceUnowned()),
      timer_(pulseService_->getIoService()),
      tracker_("zarvo::StreamC")
{
    uzarvo_stream_init_data_structure(&stream_);
    stream_.streamTag = tag;
    notedState_ = stream_.tcb.streamState;
}

StreamC& StreamC::owning(zarvo_stream_s* block)
{
    return *reinterpret_cast<OwnedControlBlock*>(block)->owner;
}

void StreamC::holdUntilDestroyed(const KeepAliveObject& waiter)
{
    Lock lock(mutex_);
    destroyWatch_.emplace(waiter);
}

StreamC::~StreamC()
{
    leaveFlight();
    // Segments still queued or in flight belong to the control block.
    zarvo_stream_tcb_release(&stream_);
    giveBackRings();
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
    // The SYN leaves from here, not from a first pulse on another thread.
    zarvo_stream_tcb_check_xmit(&stream_, true, false);
    armPulse();
    waitForPulse();
}

void StreamC::startResponder(const FramingStreamConfig& config)
{
    Lock lock(mutex_);
    initConfigLocked(config);
    // The pulse starts with the peer's SYN, which comes next: armed now, it
    // would fire at once on another worker, or be moved earlier by that
    // SYN's deadlines, and either hands the stream over to another thread.
    pulseAwaitsPacket_ = true;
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
    // Read where the decryption left it; the payload keeps it alive.
    const uint8_t* data = nullptr;
    size_t dataLength = 0;
    if (crypto) {
        data = crypto->getSharedData().data();
        dataLength = crypto->getSharedData().size();
    }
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
    const bool startsPulse = std::exchange(pulseAwaitsPacket_, false);
    if (startsPulse)
        nextEvent_ = zarvoGetStamp() + PULSE_MAX_MS;
    zarvo_stream_tcb_event(&stream_, &info, dataLength > 0 ? data : nullptr,
                           static_cast<int32_t>(std::min<size_t>(dataLength, INT32_MAX)), &sack);
    checkTimersAndEvents();
    if (startsPulse && !released_) {
        resetStreamPulse();
        waitForPulse();
    }
}

size_t StreamC::inboxLimit()
{
    return 2 * static_cast<size_t>(std::max<int32_t>(Configuration::instance->streamDefaultWindowSize(false), 1));
}

void StreamC::deliver(const std::shared_ptr<Packet>& packet, bool handedOver)
{
    // Only the framing's receive loop delivers, one packet after another.
    const bool early = delivered_.load(std::memory_order_relaxed) < PUT_AT_ONCE_FIRST;
    if (early)
        delivered_.fetch_add(1, std::memory_order_relaxed);
    if ((!handedOver || early) && inbox_.idle()) {
        put(packet);
        return;
    }
    switch (inbox_.add(packet)) {
    case PacketInbox::Added::QUEUED:
        return;
    case PacketInbox::Added::DROPPED:
        ZLOG_TRACE << "stream " << stream_.streamTag << " drops a packet: " << inboxLimit() << " wait already";
        return;
    case PacketInbox::Added::START_DRAIN:
        // Posted, not deferred: another worker puts while this one receives.
        boost::asio::post(ZarvoIoServiceSingleton::instance(), [self = shared_from_this()] { self->drainInbox(); });
        return;
    }
}

void StreamC::drainInbox()
{
    if (drained_.empty() && !inbox_.take(drained_))
        return;
    {
        // What the packets let out (their ACKs, the segments the ACKs
        // release) leaves together.
        const HeldSends held(framing_.lock());
        holdReads();
        for (const std::shared_ptr<Packet>& packet : drained_)
            put(packet);
        drained_.clear();
        releaseHeldRead();
    }
    // The packets that came meanwhile are put in a later turn: the
    // completions this one deferred (a reader's data, a writer's room) wait
    // on this worker until its handler returns, and a drain that went on
    // while packets kept coming held them back for its whole length.
    if (inbox_.take(drained_))
        boost::asio::defer(ZarvoIoServiceSingleton::instance(), [self = shared_from_this()] { self->drainInbox(); });
}

// A pending read waits for the end of the run of packets being put and then
// completes once, with all they brought: each completion costs its reader a
// write to its own socket and a hand-over, and completing at the first
// packet of a run made one of each for every segment or two.
void StreamC::holdReads()
{
    Lock lock(mutex_);
    readsHeld_ = true;
}

void StreamC::releaseHeldRead()
{
    Lock lock(mutex_);
    readsHeld_ = false;
    if (!std::exchange(readHeldBack_, false))
        return;
    continueRead();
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
    // The list keeps its room from packet to packet; it holds the payloads
    // only while the framing takes them.
    Framing::PayloadVector& payloads = sendPayloads_;
    payloads.clear();
    payloads.push_back(makeRecycledPacketObject<PayloadWindow>(body, length));
    if (sack != nullptr && sack->count > 0) {
        PayloadSack::Ranges ranges;
        for (uint32_t i = 0; i < std::min(sack->count, zarvo_stream_sack_data::maxPairs); ++i)
            ranges.emplace_back(sack->pairs[i].start, sack->pairs[i].end);
        payloads.push_back(makeRecycledPacketObject<PayloadSack>(std::move(ranges)));
    }
    boost::shared_ptr<Framing> framing = framing_.lock();
    if (!framing) {
        ZLOG_TRACE << "Framing is gone.";
        payloads.clear();
        return false;
    }
    // A resend carries a segment the flight counts already.
    const bool counted = data != nullptr && size > 0 && !uzarvo_seq_before(seq, stream_.tcb.xmitLastSent) && countsFlight(*framing);
    if (counted && !takeFlight()) {
        payloads.clear();
        return false;
    }
    OBuffer segment(data, data != nullptr ? size : 0);
    segment.iSkip(segment.size());
    const Framing::result_t sent = framing->send(segment, stream_.streamTag, true, payloads);
    payloads.clear();
    if (sent != Framing::OK) {
        ZLOG_TRACE << "Could not send packet, probably because of network congestion";
        if (counted) {
            heldFlight_ -= 1;
            flight_->giveBack(1);
        }
        return false;
    }
    zarvo_stream_window_sent(&stream_, ack);
    return true;
}

bool StreamC::initBuffers()
{
    giveBackRings();
    // The engine anchors the first received sequence number to this slot.
    rings_ = StreamRings::take(stream_.tcb.cfg, stream_.tcb.recvNext % stream_.tcb.cfg.recvWinSize);
    if (!rings_) {
        ZLOG_ERROR << "no memory for the rings of stream " << stream_.streamTag;
        return false;
    }
    firstSent_ = stream_.tcb.xmitFirst;
    firstReceived_ = stream_.tcb.recvNext;
    stream_.tcb.xmitBuffers = rings_->xmit();
    stream_.tcb.recvBuffers = rings_->recv();
    stream_.tcb.recvData = rings_->recvData();
    return true;
}

void StreamC::giveBackRings()
{
    if (!rings_)
        return;
    stream_.tcb.xmitBuffers = nullptr;
    stream_.tcb.recvBuffers = nullptr;
    stream_.tcb.recvData = nullptr;
    StreamRings::giveBack(std::move(rings_), slotsUsed());
}

StreamRings::Used StreamC::slotsUsed() const
{
    // The slots follow the sequence numbers from the first ones on, around
    // the rings; the engine anchors those numbers' slots so.
    const zarvo_stream_tcb& tcb = stream_.tcb;
    const uint32_t received = tcb.recvMax - firstReceived_;
    StreamRings::Used used;
    used.firstSendSlot = firstSent_ % tcb.cfg.xmitWinSize;
    used.sendSlots = std::min<uint32_t>(tcb.xmitSeq - firstSent_, tcb.cfg.xmitWinSize);
    used.firstReceiveSlot = firstReceived_ % tcb.cfg.recvWinSize;
    used.receiveSlots = received < tcb.cfg.recvWinSize ? received + 1 : tcb.cfg.recvWinSize;
    return used;
}

bool StreamC::isConnectionReliable()
{
    boost::shared_ptr<Framing> framing = framing_.lock();
    return framing && framing->isReliable();
}

// ---- the pulse; every member below runs with mutex_ held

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
    if (error != boost::asio::error::operation_aborted)
        armPulse();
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

void StreamC::armPulse()
{
    nextEvent_ = zarvoGetStamp() + PULSE_MAX_MS;
    zarvo_stream_tcb_update_next_event(&stream_, &nextEvent_);
    resetStreamPulse();
}

void StreamC::updateTimeOut()
{
    if (released_ || nextEvent_ == 0)
        return;
    // A deadline that is due already (an acknowledgement to send, a closing
    // step) is met here, as the pulse would meet it, rather than after a
    // hand-over to another thread; a stamp still due after that is the
    // pulse's, as before.
    constexpr int dueRoundsAtMost = 2;
    zarvo_stamp_t candidate = 0;
    for (int round = 0;; ++round) {
        candidate = zarvoGetStamp() + PULSE_MAX_MS;
        zarvo_stream_tcb_update_next_event(&stream_, &candidate);
        if (!zarvoIsStampPassed(&candidate) || round == dueRoundsAtMost)
            break;
        zarvo_stream_tcb_check_xmit(&stream_, true, false);
        checkEvents();
    }
    if (candidate < nextEvent_) {
        nextEvent_ = candidate;
        resetStreamPulse();
    }
}

void StreamC::checkTimersAndEvents()
{
    // A closed stream sends no more data: the segments a reset one had in
    // flight go back now, not when its owner releases it.
    if (zarvo_stream_tcb_is_closed(&stream_))
        leaveFlight();
    else
        giveBackAcknowledged();
    checkEvents();
    updateTimeOut();
    releaseIfDone();
}

// Calls the handler on the io service and leaves the member empty without
// ever copying it: a handler may hold the last reference to the stream's
// user, whose destruction releases the stream, so no copy of it may be
// dropped under the stream's lock.
// A completion is deferred on the io worker that brings it about: the
// connection's own thread handling a packet or the pulse, or a shared worker
// running a completion handler that reads or writes on. The thread returns
// to its io service soon and runs it then, where a post would wake another
// thread for every completion and hand the stream's data over to it;
// completion handlers never block. One that received packets bring about
// runs at the end of their run, before their ACKs leave. While the framing
// hands its streams' work over, the connection's thread passes their
// completions to the shared workers instead, as it passes their packets: it
// has the next ones to take, and many streams' work would queue behind it.
// One that another
// thread's call brings about is posted, since that caller may block its
// thread next.
template <typename Handler, typename... Args> void StreamC::postHandingOver(Handler& handler, Args... args)
{
    auto completion = [handler = std::exchange(handler, Handler()), args...] { handler(args...); };
    boost::asio::io_context& connections = pulseService_->getIoService();
    if (connections.get_executor().running_in_this_thread()) {
        const boost::shared_ptr<Framing> framing = framing_.lock();
        if (!framing || !framing->handsStreamWorkOver()) {
            std::function<void()> work(std::move(completion));
            if (!framing || !framing->runAtEndOfReceive(work))
                boost::asio::defer(connections, std::move(work));
            return;
        }
    }
    // Asked for only here: the process-wide service's slot takes a lock.
    boost::asio::io_context& shared = ZarvoIoServiceSingleton::instance();
    if (shared.get_executor().running_in_this_thread())
        boost::asio::defer(shared, std::move(completion));
    else
        boost::asio::post(shared, std::move(completion));
}

void StreamC::checkEvents()
{
    // Reading and writing here may raise further events; each round takes
    // them all, and no event needs more than a few rounds. Whatever a last
    // round leaves is taken by the next check.
    constexpr int roundsAtMost = 4;
    bool changed = stream_.tcb.streamState != notedState_;
    for (int round = 0; round < roundsAtMost && stream_.flags != 0; ++round) {
        const uint8_t flags = std::exchange(stream_.flags, 0);
        changed = true;
        // The end of the data completes a held read at once, before the
        // close's completion that may come with it.
        const bool dataEnds = flags & (ZARVO_STREAM_EV_READ_END | ZARVO_STREAM_EV_CLOSED);
        const bool readable = flags & ZARVO_STREAM_EV_READABLE;
        if (dataEnds || (readable && !readsHeld_))
            continueRead();
        else if (readable)
            readHeldBack_ = true;
        if (flags & (ZARVO_STREAM_EV_WRITABLE | ZARVO_STREAM_EV_CLOSING | ZARVO_STREAM_EV_CLOSED))
            continueWrite();
        if ((flags & ZARVO_STREAM_EV_CLOSED) && closeHandler_)
            postHandingOver(closeHandler_, zarvoSuccess());
    }
    if (!changed)
        return;
    notedState_ = stream_.tcb.streamState;
    completeOpenIfDecided();
    changed_.notify_all();
}

void StreamC::completeOpenIfDecided()
{
    // As for waitUntilOpen: every state from wOPEN on has left the handshake behind.
    if (!openHandler_ || stream_.tcb.streamState < wOPEN)
        return;
    const uzarvo_stream_hint outcome =
        uzarvo_stream_is_open(&stream_) ? UZARVO_STREAM_HINT_OK : UZARVO_STREAM_HINT_STREAM_CLOSED;
    postHandingOver(openHandler_, make_error_code(outcome));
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
    leaveFlight();
}

// ---- the connection's flight, mutex_ held

bool StreamC::countsFlight(Framing& framing) const
{
    // A released or closed stream waits for nothing any more, and a reliable
    // connection (a relay) loses nothing to a full socket buffer.
    return flight_ && !released_ && !zarvo_stream_tcb_is_closed(&stream_) && !framing.isReliable();
}

bool StreamC::takeFlight()
{
    giveBackAcknowledged();
    if (!flight_->take(this, flightWake_))
        return false;
    heldFlight_ += 1;
    return true;
}

void StreamC::giveBackAcknowledged()
{
    const uint32_t inFlight = stream_.tcb.flightSize;
    if (!flight_ || heldFlight_ <= inFlight)
        return;
    flight_->giveBack(heldFlight_ - inFlight);
    heldFlight_ = inFlight;
}

void StreamC::leaveFlight()
{
    if (!flight_)
        return;
    flight_->giveBack(std::exchange(heldFlight_, 0));
    flight_->forget(this);
}

void StreamC::resumeSending()
{
    const HeldSends held(framing_.lock());
    Lock lock(mutex_);
    if (released_)
        return;
    zarvo_stream_tcb_check_xmit(&stream_, false, false);
    checkTimersAndEvents();
    flight_->returnUnused(this);
}

// ---- the pending read and write, mutex_ held

void StreamC::continueRead()
{
    if (!readHandler_)
        return;
    uzarvo_stream_hint hint;
    size_t read = uzarvo_stream_read_buf(&stream_, readBuffer_, readLength_, &hint);
    if (read == 0 && hint == UZARVO_STREAM_HINT_OK)
        return;
    postHandingOver(readHandler_, make_error_code(hint), read);
}

void StreamC::continueWrite()
{
    if (!writeHandler_)
        return;
    uzarvo_stream_hint hint;
    writeDone_ += uzarvo_stream_write(&stream_, writeBuffer_ + writeDone_, writeLength_ - writeDone_, &hint);
    const bool waits = hint == UZARVO_STREAM_HINT_OK && (writeAll_ ? writeDone_ < writeLength_ : writeDone_ == 0);
    if (waits)
        return;
    postHandingOver(writeHandler_, make_error_code(hint), writeDone_);
}

void StreamC::startWrite(const uint8_t* bytes, size_t length, bool all, IoHandler& handler)
{
    if (length == 0) {
        postHandingOver(handler, make_error_code(UZARVO_STREAM_HINT_OK), size_t(0));
        return;
    }
    const HeldSends held(framing_.lock());
    Lock lock(mutex_);
    // A replaced handler leaves with the caller's parameter, after the lock.
    writeHandler_.swap(handler);
    writeBuffer_ = bytes;
    writeLength_ = length;
    writeDone_ = 0;
    writeAll_ = all;
    continueWrite();
    checkTimersAndEvents();
}

template <typename Done> bool StreamC::waitLocked(Lock& lock, Deadline deadline, Done done)
{
    while (!done()) {
        if (deadline == Deadline::max())
            changed_.wait(lock);
        else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout)
            return done();
    }
    return true;
}

// ---- the interface

Framing::result_t StreamC::sendLocked(const uint8_t* bytes, size_t length, size_t& written)
{
    uzarvo_stream_hint hint;
    size_t taken = uzarvo_stream_write(&stream_, bytes, length, &hint);
    Framing::result_t result = resultOfHint(hint, true);
    written = result == Framing::OK ? taken : 0;
    checkTimersAndEvents();
    return result;
}

Framing::result_t StreamC::recvLocked(uint8_t* buffer, size_t length, size_t& read)
{
    uzarvo_stream_hint hint;
    size_t got = uzarvo_stream_read_buf(&stream_, buffer, length, &hint);
    Framing::result_t result = resultOfHint(hint, got > 0);
    read = result == Framing::OK ? got : 0;
    checkTimersAndEvents();
    return result;
}

Framing::result_t StreamC::send(const uint8_t* bytes, size_t length, size_t& written)
{
    const HeldSends held(framing_.lock());
    Lock lock(mutex_);
    return sendLocked(bytes, length, written);
}

Framing::result_t StreamC::recv(uint8_t* buffer, size_t length, size_t& read)
{
    Lock lock(mutex_);
    return recvLocked(buffer, length, read);
}

Framing::result_t StreamC::recvWaiting(uint8_t* buffer, size_t length, size_t& read, Deadline deadline)
{
    Lock lock(mutex_);
    Framing::result_t result = Framing::NONE_AVAIL;
    waitLocked(lock, deadline, [&] {
        result = recvLocked(buffer, length, read);
        return result != Framing::NONE_AVAIL;
    });
    return result;
}

Framing::result_t StreamC::sendWaiting(const uint8_t* bytes, size_t length, size_t& written, Deadline deadline)
{
    Lock lock(mutex_);
    written = 0;
    Framing::result_t result = Framing::OK;
    waitLocked(lock, deadline, [&] {
        size_t taken = 0;
        result = sendLocked(bytes + written, length - written, taken);
        written += taken;
        return result != Framing::OK || written == length;
    });
    return result;
}

bool StreamC::waitUntilOpen(Deadline deadline)
{
    Lock lock(mutex_);
    // Every state from wOPEN on has left the handshake behind.
    waitLocked(lock, deadline, [this] { return stream_.tcb.streamState >= wOPEN; });
    return uzarvo_stream_is_open(&stream_);
}

bool StreamC::waitUntilClosed(Deadline deadline)
{
    Lock lock(mutex_);
    return waitLocked(lock, deadline, [this] { return uzarvo_stream_is_closed(&stream_); });
}

void StreamC::asyncReadSome(uint8_t* buffer, size_t length, IoHandler handler)
{
    Lock lock(mutex_);
    // A replaced handler leaves with the parameter, after the lock.
    readHandler_.swap(handler);
    readBuffer_ = buffer;
    readLength_ = length;
    continueRead();
    checkTimersAndEvents();
}

void StreamC::asyncWriteSome(const uint8_t* bytes, size_t length, IoHandler handler)
{
    startWrite(bytes, length, false, handler);
}

void StreamC::asyncWriteAll(const uint8_t* bytes, size_t length, IoHandler handler)
{
    startWrite(bytes, length, true, handler);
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

void StreamC::asyncOpen(OpenHandler handler)
{
    Lock lock(mutex_);
    // A replaced handler leaves with the parameter, after the lock.
    openHandler_.swap(handler);
    completeOpenIfDecided();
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
