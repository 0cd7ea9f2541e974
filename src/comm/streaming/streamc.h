// StreamC: one byte stream of the client over a device connection's framing.
// It owns the stream's control block and rings, serialises every use of them
// under one lock, drives the control block with a pulse timer on the
// process-wide io service, feeds it the packets the stream manager routes to
// its tag (in the order they came: on the receiving thread, or while they
// come in bursts, on one io worker at a time), and sends the packets it
// builds. The work an event allows (a pending read or write) is done on the
// thread that has the event; completions are posted to the io service (as
// continuations of the io worker's handler when a packet, the pulse or a
// call on an io worker raised them), never run under the lock, and blocked
// callers are woken through a condition variable.
// Its data segments count in its connection's flight: a first send without
// room there waits until the connection wakes the stream.
// Always owned by the shared pointer that create makes.
#pragma once

#include "comm/streaming/packet_inbox.h"
#include "comm/streaming/stream_rings.h"
#include "comm/streaming/streaminginterface.h"
#include "uzarvo/uzarvo_stream.h"
#include "util/keep_alive_object.h"
#include "util/object_tracker.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zarvo {

class ConnectionFlight;
class ZarvoIoService;
class Packet;
struct FramingStreamConfig;

// "Stream errors": the result hints of the stream functions.
class StreamCError : public boost::system::error_category
{
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

const boost::system::error_category& get_streamc_error_category();
boost::system::error_code make_error_code(uzarvo_stream_hint hint);

class StreamC : public StreamingInterface, public boost::enable_shared_from_this<StreamC>
{
public:
    // A stream closing in order under releaseWhenClosed is reset after this
    // long: the peer's half-close states have no bound of their own.
    static constexpr int LINGER_MS = 60000;
    // The pulse fires at least this often.
    static constexpr int PULSE_MAX_MS = 5000;

    // What getStats reports: the statistics record and the live estimates.
    struct Stats
    {
        uzarvo_stream_stats record;
        uint32_t srtt;
        uint32_t rttVar;
        uint16_t rto;
        uint32_t cwnd; // whole segments
        uint16_t ssThreshold;
        uint16_t flightSize;
        uint32_t peerWindow; // xmitLimit - xmitFirst
        uint16_t advertisedWindow;
    };

    // Registers the new stream with the stream registry and the framing's
    // stream manager. The stream is idle; no pulse runs.
    static boost::shared_ptr<StreamC> create(const boost::shared_ptr<Framing>& framing, uint16_t tag);

    // Opens as initiator and starts the pulse.
    void open(const FramingStreamConfig& config);
    // The configuration part of open, without opening.
    void initConfig(const FramingStreamConfig& config);
    // The device role: the configuration, waiting for a peer's SYN through
    // put, whose handling starts the pulse. Only a device-side stream
    // manager uses it, and puts the SYN next.
    void startResponder(const FramingStreamConfig& config);
    // Begins an orderly close and releases the stream once it is closed, or
    // resets and releases it when it is not closed within LINGER_MS. Data
    // written before still goes out.
    void releaseWhenClosed();

    // One received stream packet; one without WINDOW is ignored.
    void put(const std::shared_ptr<Packet>& packet);
    // A packet from the framing's receive loop. While the framing hands its
    // streams' work over, it is put on an io worker, in the order of
    // delivery, so that the loop goes on to its next packets while this
    // stream's are handled, beside other streams'; beyond inboxLimit()
    // waiting packets a packet is dropped, as a full socket buffer would
    // drop it, and the engine resends. Otherwise, and once no earlier packet
    // waits, it is put at once: a hand-over would only add its latency. So
    // are a stream's first PUT_AT_ONCE_FIRST packets, also while handed over.
    void deliver(const std::shared_ptr<Packet>& packet, bool handedOver);
    // An open, a short request and its answer and a close take fewer
    // packets on either end: such a stream costs the receive loop little
    // more than a hand-over, which wakes another worker.
    static constexpr unsigned PUT_AT_ONCE_FIRST = 16;
    // A window of data segments and a window of acknowledgements for this
    // end's own, with the usual settings.
    static size_t inboxLimit();
    Stats getStats();
    const zarvo_stream_s* controlBlock() const { return &stream_; }
    // Holds a copy of waiter until the stream is destroyed, so that the
    // waiter's owner can wait for the stream's end.
    void holdUntilDestroyed(const KeepAliveObject& waiter);

    // The stream whose control block the engine hands to a hook: the engine
    // only ever runs inside a member of that stream, so it is alive.
    static StreamC& owning(zarvo_stream_s* block);
    // The engine's hooks, called with the lock held.
    bool buildAndSendPacket(uint8_t type, uint32_t seq, const uint8_t* options, uint16_t optionsLength,
                            const uint8_t* data, uint16_t size, const zarvo_stream_sack_data* sack);
    bool initBuffers();
    bool isConnectionReliable();
    void accept() {}
    void reset() {}

    Framing::result_t send(const uint8_t* bytes, size_t length, size_t& written) override;
    Framing::result_t recv(uint8_t* buffer, size_t length, size_t& read) override;
    void asyncReadSome(uint8_t* buffer, size_t length, IoHandler handler) override;
    void asyncWriteSome(const uint8_t* bytes, size_t length, IoHandler handler) override;
    void asyncWriteAll(const uint8_t* bytes, size_t length, IoHandler handler) override;
    void asyncClose(CloseHandler handler) override;
    void asyncOpen(OpenHandler handler) override;
    bool available() override;
    bool close() override;
    bool forceClose() override;
    bool closeWrite() override;
    bool isOpen() override;
    bool isClosed() override;
    bool isWriteable() override;
    void release() override;
    uint16_t getTag() override { return stream_.streamTag; }
    Framing::result_t recvWaiting(uint8_t* buffer, size_t length, size_t& read, Deadline deadline) override;
    Framing::result_t sendWaiting(const uint8_t* bytes, size_t length, size_t& written, Deadline deadline) override;
    bool waitUntilOpen(Deadline deadline) override;
    bool waitUntilClosed(Deadline deadline) override;

    // The largest segment whose DATA packet fits one UDP datagram.
    static uint16_t largestSegment();

private:
    typedef std::unique_lock<std::mutex> Lock;

    // The control block with the address of the stream that holds it, so
    // that a hook gets from the one to the other without a lookup. The block
    // comes first: its address is the holder's.
    struct OwnedControlBlock
    {
        zarvo_stream_s block;
        StreamC* owner;
    };
    static_assert(std::is_standard_layout<OwnedControlBlock>::value, "the block's address is the holder's");

    StreamC(const boost::shared_ptr<Framing>& framing, uint16_t tag);
    ~StreamC() override;
    static void deleter(StreamC* stream);
    void selfDestruct();
    // Puts the delivered packets until none waits, one run of them per turn
    // on the io service.
    void drainInbox();

    void initConfigLocked(const FramingStreamConfig& config);
    // Hands the rings on to the next stream; the control block has none then.
    void giveBackRings();
    StreamRings::Used slotsUsed() const;
    bool readWindow(const uint8_t* body, size_t length, zarvo_win_info* info);
    void onTimedEvent(const boost::system::error_code& error);
    void resetStreamPulse();
    // The next pulse at the control block's earliest deadline, at most PULSE_MAX_MS away.
    void armPulse();
    void updateTimeOut();
    void checkTimersAndEvents();
    void checkEvents();
    void releaseIfDone();
    // Posts the pending open completion once the handshake has ended.
    void completeOpenIfDecided();
    void releaseLocked();
    void waitForPulse();
    // Whether the stream's data segments count in the connection's flight.
    bool countsFlight(Framing& framing) const;
    // Room in the connection's flight for the first send of a data segment;
    // without it the stream waits for resumeSending.
    bool takeFlight();
    // Gives the connection back the room of the segments acknowledged since.
    void giveBackAcknowledged();
    void leaveFlight();
    // Sends what waited for room in the connection's flight.
    void resumeSending();
    // The pending read or write, done as far as the stream allows now; its
    // completion is posted once it is done.
    void continueRead();
    void continueWrite();
    // Around a drained run of packets: reads wait for its end (drainInbox).
    void holdReads();
    void releaseHeldRead();
    void startWrite(const uint8_t* bytes, size_t length, bool all, IoHandler& handler);
    Framing::result_t sendLocked(const uint8_t* bytes, size_t length, size_t& written);
    Framing::result_t recvLocked(uint8_t* buffer, size_t length, size_t& read);
    // Waits on changed_ until done() holds or the deadline passes; done()'s last value.
    template <typename Done> bool waitLocked(Lock& lock, Deadline deadline, Done done);
    template <typename Handler, typename... Args> void postHandingOver(Handler& handler, Args... args);

    // First, so that it goes last: its waiter wakes once all else is gone.
    std::optional<KeepAliveObject> destroyWatch_;
    OwnedControlBlock control_;
    zarvo_stream_s& stream_;
    std::mutex mutex_;
    PacketInbox inbox_{inboxLimit()};
    // The packets delivered so far, counted up to PUT_AT_ONCE_FIRST.
    std::atomic<unsigned> delivered_{0};
    // The run of packets the drain took and puts next; only the one drain
    // under way touches it, whichever worker its turn runs on.
    std::vector<std::shared_ptr<Packet>> drained_;
    // Notified on every event and state change, for callers blocked in the waiting forms.
    std::condition_variable changed_;
    uint32_t notedState_ = wIDLE;
    std::unique_ptr<StreamRings> rings_;
    // The first sequence numbers the rings were made for.
    uint32_t firstSent_ = 0;
    uint32_t firstReceived_ = 0;
    boost::weak_ptr<Framing> framing_;
    bool released_ = false;
    bool releaseWhenClosed_ = false;
    zarvo_stamp_t lingerDeadline_ = 0;
    // The pulse runs where the connection's packets are handled, so that
    // neither arming nor cancelling it wakes another thread; the service is
    // held for as long as its timer.
    std::shared_ptr<ZarvoIoService> pulseService_;
    boost::asio::steady_timer timer_;
    IoHandler readHandler_;
    uint8_t* readBuffer_ = nullptr;
    size_t readLength_ = 0;
    IoHandler writeHandler_;
    const uint8_t* writeBuffer_ = nullptr;
    size_t writeLength_ = 0;
    // Bytes of the pending write taken so far; a write of all completes
    // only when they reach writeLength_.
    size_t writeDone_ = 0;
    bool writeAll_ = false;
    CloseHandler closeHandler_;
    OpenHandler openHandler_;
    // The payloads of the packet being sent, reused for the next one.
    Framing::PayloadVector sendPayloads_;
    zarvo_stamp_t nextEvent_ = 0;
    // A responder's pulse starts with the first packet put.
    bool pulseAwaitsPacket_ = false;
    // Set while a drained run of packets is put; readHeldBack_ once data
    // for a pending read came meanwhile.
    bool readsHeld_ = false;
    bool readHeldBack_ = false;
    std::shared_ptr<ConnectionFlight> flight_;
    // Queues resumeSending on the io service; made once, so that a refused
    // send allocates nothing.
    std::function<void()> flightWake_;
    // Room taken from flight_ and not given back: the engine's flight size
    // once a send has counted its segment.
    uint32_t heldFlight_ = 0;
    ObjectTracker tracker_;
};

} // namespace zarvo
