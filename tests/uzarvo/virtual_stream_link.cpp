/*
 * Runs the stream engine without a network and in virtual time, so that a test decides when each
 * packet arrives and each timer fires. The engine's outward calls end in the free functions at the
 * bottom, which look up the VirtualStreamEnd that owns the stream in a shared registry. Sent
 * packets wait in that end's outbox until a test takes them or a VirtualStreamLink carries them
 * over with seeded loss, duplication and delay. The clock, the log and the segment count are
 * shared by all ends and keep their values from one test to the next.
 */
#include "uzarvo/virtual_stream_link.h"

#include "uzarvo/uzarvo_stream_adapter.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace zarvo_test {

namespace {

// Far from 0, so that no stamp of a test is 0.
zarvo_stamp_t virtualNow = 1000000;
// Successful allocations minus frees over all streams together, so a test that looks for leaks has
// to compare it once its ends are gone.
std::atomic<long> segmentsInUse{0};
// The engine hands its callbacks nothing but the stream block, and this map leads from there back
// to the end. Being a local static, it is built on first use.
std::map<const zarvo_stream_s*, VirtualStreamEnd*>& owners()
{
    static std::map<const zarvo_stream_s*, VirtualStreamEnd*> map;
    return map;
}
std::vector<std::string>& logLines()
{
    static std::vector<std::string> lines;
    return lines;
}

void record(uint32_t level, const char* format, va_list args)
{
    if (level > UZARVO_LOG_INFO && level != 0)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    logLines().emplace_back(text);
}

} // namespace

zarvo_win_info StreamPacket::decoded() const
{
    zarvo_win_info info = {};
    zarvo_stream_read_window(window.data(), static_cast<uint16_t>(window.size()), &info);
    return info;
}

// The packet is built from info alone, without any stream, so a test can send numbers that a real
// end would not produce at that point.
StreamPacket craftedPacket(const zarvo_win_info& info, const std::vector<uint8_t>& data)
{
    StreamPacket packet;
    packet.window.resize(ZARVO_WINDOW_MAX_LENGTH);
    uint16_t length = 0;
    zarvo_stream_encode_window(&info, packet.window.data(), &length);
    packet.window.resize(length);
    packet.data = data;
    return packet;
}

zarvo_stamp_t VirtualClock::now()
{
    return virtualNow;
}

void VirtualClock::advance(uint64_t ms)
{
    virtualNow += ms;
}

// The stamp is taken as it is, even an earlier one. A caller that must not go back compares with
// now() first, as step() does.
void VirtualClock::set(zarvo_stamp_t stamp)
{
    virtualNow = stamp;
}

const std::vector<std::string>& VirtualStreamLog::lines()
{
    return logLines();
}

bool VirtualStreamLog::contains(const std::string& text)
{
    for (const std::string& line : logLines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

void VirtualStreamLog::clear()
{
    logLines().clear();
}

VirtualStreamEnd::VirtualStreamEnd(uint16_t tag, const zarvo_stream_tcb_config& requested)
{
    uzarvo_stream_init_data_structure(&stream_);
    stream_.streamTag = tag;
    stream_.tcb.requestedCfg = requested;
    stream_.staticTimeoutMsec = requested.timeoutMsec;
    stream_.maxRetransmissionTime = 16000;
    // The address of stream_ is the key, so the end has to stay at one address for as long as it
    // is registered.
    owners()[&stream_] = this;
}

VirtualStreamEnd::~VirtualStreamEnd()
{
    // Released before it leaves the registry, so that callbacks made during the release still find
    // their owner.
    zarvo_stream_tcb_release(&stream_);
    owners().erase(&stream_);
}

// A window that cannot be decoded is dropped here and never reaches the state machine. The engine
// runs within this call, so its immediate answers are in the outbox on return.
void VirtualStreamEnd::deliver(const StreamPacket& packet)
{
    zarvo_win_info info = {};
    if (!zarvo_stream_read_window(packet.window.data(), static_cast<uint16_t>(packet.window.size()), &info))
        return;
    zarvo_stream_tcb_event(&stream_, &info, packet.data.empty() ? nullptr : packet.data.data(),
                           static_cast<int32_t>(packet.data.size()), &packet.sack);
}

void VirtualStreamEnd::pulse()
{
    zarvo_stream_tcb_check_xmit(&stream_, true, false);
}

zarvo_stamp_t VirtualStreamEnd::nextEvent()
{
    // An idle end reports 5000 ms from now, which lets a link with nothing in flight still move
    // the clock towards its limit.
    zarvo_stamp_t next = VirtualClock::now() + 5000;
    // A responder waiting for its SYN has no configuration, hence no timers.
    if (stream_.tcb.streamState != wIDLE)
        zarvo_stream_tcb_update_next_event(&stream_, &next);
    return next;
}

std::vector<StreamPacket> VirtualStreamEnd::takeSent()
{
    std::vector<StreamPacket> taken;
    taken.swap(sent_);
    return taken;
}

bool VirtualStreamEnd::send(uint8_t type, uint32_t seq, const uint8_t* options, uint16_t optionsLength,
                            const uint8_t* data, uint16_t size, const zarvo_stream_sack_data* sack)
{
    // A refusal returns before the window is prepared, so the engine sees a failed send and
    // nothing is recorded as sent.
    if (sendRefused_)
        return false;
    StreamPacket packet;
    packet.window.resize(ZARVO_WINDOW_MAX_LENGTH);
    uint32_t ack = 0;
    // The window is written at full size first, and the returned length then shrinks the vector to
    // what was used.
    packet.window.resize(
        zarvo_stream_prepare_window(&stream_, type, seq, options, optionsLength, packet.window.data(), &ack));
    if (data != nullptr)
        packet.data.assign(data, data + size);
    if (sack != nullptr)
        packet.sack = *sack;
    sent_.push_back(std::move(packet));
    // The engine learns which ack went out only after the packet is queued.
    zarvo_stream_window_sent(&stream_, ack);
    return true;
}

// Sizes come from the negotiated cfg, not from requestedCfg, so this has to run after the
// negotiation. The receive data is one block with a slot per packet: 1000 packets of 1400 bytes
// take 1400000 bytes. The tcb keeps plain pointers into the vectors, which is why they are set
// only after the vectors have their final size.
bool VirtualStreamEnd::initBuffers()
{
    const zarvo_stream_tcb_config& cfg = stream_.tcb.cfg;
    xmitRing_.assign(cfg.xmitWinSize, zarvo_xmit_buffer{});
    recvRing_.assign(cfg.recvWinSize, zarvo_recv_buffer{});
    recvData_.assign(static_cast<size_t>(cfg.recvWinSize) * cfg.recvPacketSize, 0);
    stream_.tcb.xmitBuffers = xmitRing_.data();
    stream_.tcb.recvBuffers = recvRing_.data();
    stream_.tcb.recvData = recvData_.data();
    return true;
}

VirtualStreamEnd* VirtualStreamEnd::owner(const zarvo_stream_s* block)
{
    auto found = owners().find(block);
    return found == owners().end() ? nullptr : found->second;
}

long VirtualStreamEnd::liveSegments()
{
    return segmentsInUse.load();
}

VirtualStreamLink::VirtualStreamLink(VirtualStreamEnd& a, VirtualStreamEnd& b, const ChannelModel& model)
    : a_(a), b_(b), model_(model), random_(model.seed)
{
}

void VirtualStreamLink::pump()
{
    transmit(a_, b_);
    transmit(b_, a_);
}

void VirtualStreamLink::transmit(VirtualStreamEnd& from, VirtualStreamEnd& to)
{
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (const StreamPacket& packet : from.takeSent()) {
        if (chance(random_) < model_.loss) {
            ++dropped_;
            continue;
        }
        // A duplicate is queued separately, so it draws its own delay and may arrive before the
        // first copy.
        enqueue(to, packet);
        if (chance(random_) < model_.duplicate)
            enqueue(to, packet);
    }
}

void VirtualStreamLink::enqueue(VirtualStreamEnd& to, const StreamPacket& packet)
{
    size_t& inFlight = &to == &a_ ? inFlightToA_ : inFlightToB_;
    // A full queue drops the newcomer, and a cap of 0 means no limit. Each direction counts its
    // own packets.
    if (model_.queueCap != 0 && inFlight >= model_.queueCap) {
        ++dropped_;
        return;
    }
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    zarvo_stamp_t at = VirtualClock::now() + model_.delayMs;
    // With a delay of 50 and reorderMs of 20, a packet picked here arrives 51 to 70 ms from now,
    // and later ones can overtake it. reorderMs is a divisor and must be at least 1 when reorder
    // is above 0.
    if (chance(random_) < model_.reorder)
        at += 1 + random_() % model_.reorderMs;
    ++inFlight;
    queue_.push(InFlight{at, order_++, &to, packet});
}

bool VirtualStreamLink::step(zarvo_stamp_t limit)
{
    // Packets queued since the last step are put on their way first, since their arrival may be
    // the next event.
    pump();
    zarvo_stamp_t next = std::min(a_.nextEvent(), b_.nextEvent());
    if (!queue_.empty())
        next = std::min(next, queue_.top().at);
    if (next > limit)
        return false;
    if (next > VirtualClock::now())
        VirtualClock::set(next);
    while (!queue_.empty() && queue_.top().at <= VirtualClock::now()) {
        // Copied before pop(), which destroys the element that top() refers to.
        InFlight item = queue_.top();
        queue_.pop();
        --(item.to == &a_ ? inFlightToA_ : inFlightToB_);
        item.to->deliver(item.packet);
        pump();
    }
    // Timers run after the deliveries, so an acknowledgement that arrives at the very moment a
    // resend is due is taken in first.
    for (VirtualStreamEnd* end : {&a_, &b_})
        if (end->nextEvent() <= VirtualClock::now())
            end->pulse();
    pump();
    return true;
}

// Two limits apply, because an event that stays due at the current time would never let the clock
// reach the virtual one. The condition is evaluated once more at the end, so success in the last
// permitted step still counts.
bool VirtualStreamLink::runUntil(const std::function<bool()>& done, uint64_t maxVirtualMs,
                                 const std::function<void()>& afterStep, size_t maxSteps)
{
    zarvo_stamp_t limit = VirtualClock::now() + maxVirtualMs;
    for (size_t i = 0; i < maxSteps && !done(); ++i) {
        if (!step(limit))
            break;
        if (afterStep)
            afterStep();
    }
    return done();
}

} // namespace zarvo_test

using zarvo_test::VirtualStreamEnd;

// A stream without a registered end fails just like a refused send.
bool build_and_send_packet(zarvo_stream_s* s, uint8_t type, uint32_t seq, const uint8_t* options,
                           uint16_t optionsLength, const uint8_t* data, uint16_t size,
                           const zarvo_stream_sack_data* sack)
{
    VirtualStreamEnd* end = VirtualStreamEnd::owner(s);
    return end != nullptr && end->send(type, seq, options, optionsLength, data, size, sack);
}

void uzarvo_stream_accept(zarvo_stream_s* s)
{
    if (VirtualStreamEnd* end = VirtualStreamEnd::owner(s))
        end->noteAccept();
}

void stream_reset(zarvo_stream_s* s)
{
    if (VirtualStreamEnd* end = VirtualStreamEnd::owner(s))
        end->noteReset();
}

bool uzarvo_stream_init_buffers(zarvo_stream_s* s)
{
    VirtualStreamEnd* end = VirtualStreamEnd::owner(s);
    return end != nullptr && end->initBuffers();
}

bool uzarvo_stream_is_connection_reliable(zarvo_stream_s* s)
{
    VirtualStreamEnd* end = VirtualStreamEnd::owner(s);
    return end != nullptr && end->reliable();
}

void* uzarvo_stream_alloc_send_segment(size_t size)
{
    void* segment = std::malloc(size);
    // Counted only on success, which matches the free below, where a null segment is not counted
    // either.
    if (segment != nullptr)
        ++zarvo_test::segmentsInUse;
    return segment;
}

void uzarvo_stream_free_send_segment(void* segment)
{
    if (segment != nullptr)
        --zarvo_test::segmentsInUse;
    std::free(segment);
}

bool uzarvo_stream_can_alloc_send_segment()
{
    return true;
}

void uzarvo_stream_send_stats(zarvo_stream_s* s, int)
{
    if (VirtualStreamEnd* end = VirtualStreamEnd::owner(s))
        end->noteStatsReport();
}

zarvo_stamp_t zarvoGetStamp()
{
    return zarvo_test::VirtualClock::now();
}

void stream_log(uint32_t level, const char*, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    zarvo_test::record(level, format, args);
    va_end(args);
}

void stream_log_buffer(uint32_t, const char*, int, const uint8_t*, size_t, const char*, ...) {}

// The message is only recorded and control returns to the engine; the test process is not ended.
void stream_log_fatal(const char*, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    zarvo_test::record(UZARVO_LOG_FATAL, format, args);
    va_end(args);
}

uint32_t uzarvo_to_zarvo_logmask(uint32_t level)
{
    return level;
}
