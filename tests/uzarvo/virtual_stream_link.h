// Stream engines in virtual time. Its source supplies the engine's calls out
// (a virtual clock, a packet sink per control block, malloc segments), so a
// test program linked with it drives the engine without sockets, threads or
// sleeps. Only the engine's own test programs link it (tests.cmake): in any
// other program it would replace the client's adapter functions.
#pragma once

#include "uzarvo/uzarvo_stream.h"

#include <boost/core/noncopyable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace zarvo_test {

// One stream packet as the engine sent it.
struct StreamPacket
{
    std::vector<uint8_t> window; // the WINDOW body
    std::vector<uint8_t> data;
    zarvo_stream_sack_data sack = {};

    uint8_t type() const { return window.at(0); }
    zarvo_win_info decoded() const;
};

// Builds a received window for crafted rows: body of the given window info.
StreamPacket craftedPacket(const zarvo_win_info& info, const std::vector<uint8_t>& data = {});

class VirtualClock
{
public:
    static zarvo_stamp_t now();
    static void advance(uint64_t ms);
    static void set(zarvo_stamp_t stamp);
};

// Lines of level info and above that the engine logged, oldest first.
class VirtualStreamLog
{
public:
    static const std::vector<std::string>& lines();
    static bool contains(const std::string& text);
    static void clear();
};

// One engine with its rings, as its owner would hold it.
class VirtualStreamEnd : private boost::noncopyable
{
public:
    VirtualStreamEnd(uint16_t tag, const zarvo_stream_tcb_config& requested);
    ~VirtualStreamEnd();

    zarvo_stream_s& block() { return stream_; }
    zarvo_stream_tcb& tcb() { return stream_.tcb; }
    uint32_t state() const { return stream_.tcb.streamState; }

    // Decodes the window as the owner does; an undecodable one is dropped.
    void deliver(const StreamPacket& packet);
    // The pulse: the transmit check with the timer flag.
    void pulse();
    // The pulse's next deadline: at most 5000 ms ahead.
    zarvo_stamp_t nextEvent();

    std::vector<StreamPacket> takeSent();
    const std::vector<StreamPacket>& sent() const { return sent_; }
    void setSendRefused(bool refused) { sendRefused_ = refused; }
    void setReliable(bool reliable) { reliable_ = reliable; }
    int accepts() const { return accepts_; }
    int resets() const { return resets_; }
    // Calls of the statistics hook: one per end of the stream.
    int statsReports() const { return statsReports_; }

    // Adapter hooks.
    bool send(uint8_t type, uint32_t seq, const uint8_t* options, uint16_t optionsLength, const uint8_t* data,
              uint16_t size, const zarvo_stream_sack_data* sack);
    bool initBuffers();
    bool reliable() const { return reliable_; }
    void noteAccept() { ++accepts_; }
    void noteReset() { ++resets_; }
    void noteStatsReport() { ++statsReports_; }

    static VirtualStreamEnd* owner(const zarvo_stream_s* block);
    // Send segments allocated and not yet freed, over all ends.
    static long liveSegments();

private:
    zarvo_stream_s stream_;
    std::vector<zarvo_xmit_buffer> xmitRing_;
    std::vector<zarvo_recv_buffer> recvRing_;
    std::vector<uint8_t> recvData_;
    std::vector<StreamPacket> sent_;
    bool sendRefused_ = false;
    bool reliable_ = false;
    int accepts_ = 0;
    int resets_ = 0;
    int statsReports_ = 0;
};

struct ChannelModel
{
    double loss = 0;
    double duplicate = 0;
    // Share of packets held back by up to reorderMs, so that later ones overtake.
    double reorder = 0;
    uint32_t delayMs = 10;
    uint32_t reorderMs = 30;
    // Packets in flight per direction; 0 means no cap.
    size_t queueCap = 0;
    uint32_t seed = 1;
};

// Two ends joined by a channel in each direction.
class VirtualStreamLink : private boost::noncopyable
{
public:
    VirtualStreamLink(VirtualStreamEnd& a, VirtualStreamEnd& b, const ChannelModel& model);

    // Moves the packets both ends sent into the channel.
    void pump();
    // Handles everything due at the next delivery or deadline, moving the
    // clock there; false when that lies beyond limit.
    bool step(zarvo_stamp_t limit);
    // Steps, calling afterStep after each, until done() or maxVirtualMs of
    // virtual time or maxSteps steps have passed; the result is done().
    bool runUntil(const std::function<bool()>& done, uint64_t maxVirtualMs, const std::function<void()>& afterStep,
                  size_t maxSteps = 20000000);
    size_t dropped() const { return dropped_; }

private:
    struct InFlight
    {
        zarvo_stamp_t at;
        uint64_t order;
        VirtualStreamEnd* to;
        StreamPacket packet;
        bool operator>(const InFlight& other) const
        {
            return at != other.at ? at > other.at : order > other.order;
        }
    };

    void transmit(VirtualStreamEnd& from, VirtualStreamEnd& to);
    void enqueue(VirtualStreamEnd& to, const StreamPacket& packet);
    size_t inFlightTo(const VirtualStreamEnd& to) const;

    VirtualStreamEnd& a_;
    VirtualStreamEnd& b_;
    ChannelModel model_;
    std::mt19937 random_;
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<InFlight>> queue_;
    size_t inFlightToA_ = 0;
    size_t inFlightToB_ = 0;
    uint64_t order_ = 0;
    size_t dropped_ = 0;
};

} // namespace zarvo_test
