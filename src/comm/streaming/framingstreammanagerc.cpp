/*
 * Runs the streams of one framing through a single table, streams_, guarded by mutex_. openAsync
 * takes a tag by putting an empty entry in the table, then creates the stream; addStream fills the
 * entry and removeStream frees the tag. put looks up a packet's tag and delivers to the stream
 * outside the lock. The table holds weak pointers, so whoever uses a stream locks one first and
 * may end up holding its last reference.
 */
#include "comm/streaming/framingstreammanagerc.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadwindow.h"
#include "comm/streaming/connection_flight.h"
#include "comm/streaming/framingstreamconfig.h"
#include "comm/streaming/streamc.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {

namespace {

constexpr unsigned TAG_COUNT = FramingStreamManagerC::TAG_LAST - FramingStreamManagerC::TAG_FIRST + 1;

// Nothing for a packet without WINDOW, an undecodable body or a RST.
void sendRstAnswer(const boost::shared_ptr<Framing>& framing, const Packet& packet)
{
    std::shared_ptr<PayloadWindow> window = packet.payloads().getPayloadTyped<PayloadWindow>(Payload::WINDOW);
    const uint8_t* body = nullptr;
    size_t length = 0;
    // The length is checked before it is narrowed to 16 bits: 65540 would otherwise reach the
    // decoder as 4.
    if (!window || !window->getWindowInfo(&body, &length) || length > UINT16_MAX)
        return;
    zarvo_win_info received = {};
    // A received RST gets no RST back, or two ends without the stream could go on answering each
    // other.
    if (!zarvo_stream_read_window(body, static_cast<uint16_t>(length), &received) ||
        (received.type & ZARVO_WIN_RST) != 0)
        return;
    zarvo_win_info answer;
    zarvo_stream_make_rst_response_window(&received, &answer);
    uint8_t encoded[ZARVO_WINDOW_MAX_LENGTH];
    uint16_t encodedLength = 0;
    if (!zarvo_stream_encode_window(&answer, encoded, &encodedLength))
        return;
    Framing::PayloadVector payloads{std::make_shared<PayloadWindow>(encoded, encodedLength)};
    framing->send(OBuffer(), packet.tag(), true, payloads);
}

// One stream's window of the usual settings, which the connection's socket
// buffers are sized for.
uint32_t connectionFlightLimit()
{
    // The bound of 1 comes before the cast: a setting of -1 cast as it is would become a limit of
    // 4294967295.
    return static_cast<uint32_t>(std::max<int32_t>(Configuration::instance->streamDefaultWindowSize(false), 1));
}

} // namespace

FramingStreamManagerC::FramingStreamManagerC() : flight_(std::make_shared<ConnectionFlight>(connectionFlightLimit())) {}

boost::shared_ptr<FramingStreamManager> FramingStreamManagerC::create(const std::string&, bool)
{
    // A shared_ptr has to own the manager from the start, as framingClosed calls shared_from_this.
    return boost::shared_ptr<FramingStreamManagerC>(new FramingStreamManagerC());
}

void FramingStreamManagerC::stop()
{
    // Atomic, as put reads it without mutex_.
    stopped_ = true;
}

bool FramingStreamManagerC::reserve(uint16_t&, boost::shared_ptr<Framing>, uint16_t)
{
    // Refuses every request and leaves the tag unwritten; tags are taken in openAsync.
    return false;
}

void FramingStreamManagerC::release(uint16_t) {}

void FramingStreamManagerC::addStream(boost::shared_ptr<StreamingInterface> stream)
{
    boost::shared_ptr<StreamC> streamC = boost::dynamic_pointer_cast<StreamC>(stream);
    if (!streamC)
        return;
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    // Fills the empty entry nextFreeTag made for this tag, or replaces whatever the tag held.
    streams_[streamC->getTag()] = streamC;
}

void FramingStreamManagerC::removeStream(uint16_t tag)
{
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    streams_.erase(tag);
}

bool FramingStreamManagerC::listen(boost::shared_ptr<Framing> framing, boost::shared_ptr<FramingStreamConfig> config)
{
    listening_ = true;
    listenFraming_ = std::move(framing);
    listenConfig_ = std::move(config);
    return true;
}

void FramingStreamManagerC::stopListen()
{
    listening_ = false;
    // The framing owns this manager: holding it longer would keep both alive.
    listenFraming_.reset();
    listenConfig_.reset();
}

void FramingStreamManagerC::framingClosed()
{
    // Each task holds the manager, so it outlives the closes, but holds its stream only weakly:
    // one gone by then is skipped. No stream is locked in this loop, since letting go of a last
    // reference runs a deleter that takes mutex_.
    boost::shared_ptr<FramingStreamManagerC> self = shared_from_this();
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    for (const auto& entry : streams_) {
        boost::weak_ptr<StreamC> weak = entry.second;
        boost::asio::post(ZarvoIoServiceSingleton::instance(), [self, weak] {
            if (boost::shared_ptr<StreamC> stream = weak.lock())
                stream->forceClose();
        });
    }
}

boost::shared_ptr<StreamingInterface> FramingStreamManagerC::accept(int)
{
    return {};
}

boost::shared_ptr<StreamingInterface> FramingStreamManagerC::open(boost::shared_ptr<Framing> framing,
                                                                  boost::shared_ptr<FramingStreamConfig> config,
                                                                  unsigned int ms)
{
    // Fixed before openAsync, so time spent starting the stream counts against ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    boost::shared_ptr<StreamingInterface> stream = openAsync(framing, config, ms);
    if (!stream || stream->waitUntilOpen(deadline))
        return stream;
    ZLOG_WARN << "Can't open stream within " << ms << " ms";
    // Left alone it would go on sending SYNs for as long as it lives.
    stream->forceClose();
    stream->release();
    return {};
}

boost::shared_ptr<StreamingInterface> FramingStreamManagerC::openAsync(boost::shared_ptr<Framing> framing,
                                                                       boost::shared_ptr<FramingStreamConfig> config,
                                                                       unsigned int)
{
    boost::optional<uint16_t> tag;
    {
        // mutex_ covers only the choice of tag; the stream is created and opened after it is
        // released, as addStream takes mutex_ too.
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        tag = nextFreeTag();
    }
    if (!tag) {
        ZLOG_ERROR << "no free stream tag on " << framing->name();
        return {};
    }
    boost::shared_ptr<StreamC> stream = StreamC::create(framing, *tag);
    stream->open(config ? *config : FramingStreamConfig());
    ZLOG_TRACE << "Stream opened";
    return stream;
}

size_t FramingStreamManagerC::streamCount()
{
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    // Counts entries, so a tag taken for a stream not yet added is included.
    return streams_.size();
}

void FramingStreamManagerC::setLastTag(uint16_t tag)
{
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    lastTag_ = tag;
}

boost::optional<uint16_t> FramingStreamManagerC::nextFreeTag()
{
    // The search starts after lastTag_, so the tag handed out last is tried again only after the
    // others. From 8191 the next is 8192, past TAG_LAST, which becomes 4096.
    for (unsigned tried = 0; tried < TAG_COUNT; ++tried) {
        lastTag_ = static_cast<uint16_t>(lastTag_ + 1);
        if (lastTag_ > TAG_LAST)
            lastTag_ = TAG_FIRST;
        // Taken at once: another open could otherwise find the tag free
        // before the stream made for it is added, and two streams would
        // share it. Until then a packet for it is dropped, as for a stream
        // that is gone.
        if (streams_.emplace(lastTag_, boost::weak_ptr<StreamC>()).second)
            return lastTag_;
    }
    return boost::none;
}

void FramingStreamManagerC::put(boost::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet)
{
    if (stopped_)
        return;
    const uint16_t tag = packet->tag();
    boost::shared_ptr<StreamC> stream;
    bool known = false;
    {
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        auto found = streams_.find(tag);
        // An entry counts as known even when its pointer is empty or expired: the packet is then
        // dropped without an RST, and only a tag with no entry goes to streamForUnknownTag.
        known = found != streams_.end();
        if (known) {
            ZLOG_TRACE << "Found stream with tag " << tag;
            stream = found->second.lock();
        }
    }
    if (!known)
        stream = streamForUnknownTag(framing, *packet);
    // The last reference may go here, and its deleter takes mutex_.
    if (stream)
        stream->deliver(packet, framing->handsStreamWorkOver());
}

boost::shared_ptr<StreamC> FramingStreamManagerC::streamForUnknownTag(const boost::shared_ptr<Framing>& framing,
                                                                      const Packet& packet)
{
    std::lock_guard<AdaptiveMutex> lock(mutex_);
    sendRstAnswer(framing, packet);
    return {};
}

} // namespace zarvo
