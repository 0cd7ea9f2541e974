// Framing: the message layer of one device connection. The base keeps what
// every framing shares: the receive queue of user data with partial reads,
// the rules for tags, the blocking request and response with retransmission,
// and the framing's stream manager. Subclasses carry the frames.
//
// Waiting callers sleep until a subclass announces a change (settled, a
// packet received) or their deadline passes; nobody polls.
//
// Lock order: the framing mutex (a whole request) before any lock of a
// subclass. The stream-manager reference has a small lock of its own that is
// never held while anything else is taken, so the receive and close paths
// can reach the stream manager while a request is in progress.
#pragma once

#include "base/concurrent_queue_boost.h"
#include "comm/framing/framingbuffer.h"
#include "util/buffer.h"

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ManualTimerClock;

namespace zarvo {

class FramingChanges;
class FramingStreamManager;
class Payload;
class ZarvoIoService;

class Framing : private boost::noncopyable
{
public:
    // The result of every framing and transceiver operation.
    typedef int result_t;
    static constexpr result_t OK = 0;
    // The device answered a request with a notification; its code is the reply.
    static constexpr result_t EXCEPTION = 1;
    static constexpr result_t NONE_AVAIL = 2;
    static constexpr result_t RECV_FAIL = 3;
    // Not connected yet, or the transport cannot take a packet now.
    static constexpr result_t SEND_BUSY = 4;
    static constexpr result_t SEND_FAIL = 5;
    static constexpr result_t CLOSED = 6;
    static constexpr result_t ERR = 7;
    static constexpr result_t INV_OP = 8;

    // The kind of transport under a framing.
    enum connect_t {
        FB_RELAY = 1,
        MICRO_LOCAL = 2,
        UDP_P2P = 4,
        UDP_LOCAL = 5,
        FB_MICRO_RELAY = 6,
        NO_TRANSCEIVER = 7
    };

    // Tags of frames.
    static constexpr uint16_t TAG_USER_DATA = 0;
    static constexpr uint16_t TAG_CONTROL = 3;
    static constexpr uint16_t TAG_STREAM_FIRST = 0x1000;
    static constexpr uint16_t TAG_STREAM_LAST = 0x1FFF;
    // Tags from here on may be sent without the internal mark.
    static constexpr uint16_t TAG_FREE_FIRST = 0xF000;

    // The device's notification that it is still working on a request.
    static constexpr uint32_t NOTIFICATION_MICRO_ACK = 3;

    typedef std::vector<std::shared_ptr<Payload>> PayloadVector;
    typedef boost::shared_ptr<concurrent_queue_interface<FramingBuffer>> ReceiveQueue;

    static bool isStreamTag(uint16_t tag) { return (tag & 0xF000) == TAG_STREAM_FIRST; }
    // Tag 0, tags from 0xF000 on, and any tag of an internal sender.
    static bool isSendTagAllowed(uint16_t tag, bool internal)
    {
        return internal || tag == TAG_USER_DATA || tag >= TAG_FREE_FIRST;
    }

    // The receive queue is named queuePrefix followed by name.
    Framing(const char* queuePrefix, const char* name, bool clientRole);
    // Stops the stream manager when one was made.
    virtual ~Framing();

    virtual connect_t framingType() = 0;
    // True once the framing has settled (connected or failed).
    virtual bool isUnique();
    virtual bool isTagSupported() = 0;
    virtual bool isReliable();
    // 0 while open, 1 when closed.
    virtual int framingState() = 0;
    virtual result_t framingClose() = 0;
    virtual result_t send(const OBuffer& data, uint16_t tag, bool internal, PayloadVector& payloads) = 0;
    // The payload, when present, goes as a one-element vector.
    virtual result_t send(const OBuffer& data, uint16_t tag, bool internal, std::shared_ptr<Payload> payload);
    // Without seqIn a new sequence number is taken; seqOut receives the one used.
    virtual result_t sendWithSeq(const OBuffer& data, uint16_t tag, uint16_t* seqIn, uint8_t retrans,
                                 uint16_t& seqOut);
    // The request is the bytes before the buffer's cursor; the reply is
    // written from the buffer's start and the cursor left after it.
    virtual result_t sendRecvBody(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit);
    virtual bool getAndResetNotification(uint32_t& code, uint16_t& tag);
    // Until releaseSends on the same thread, the packets this thread sends
    // may wait to leave together with the ones after them (a transport that
    // sends each at once ignores both).
    virtual void holdSends() {}
    virtual void releaseSends() {}
    // Whether the receive loop hands its streams' work (their packets, the
    // completions those bring about) to other threads: while packets of
    // several streams arrive faster than one at a time, the loop has the
    // next ones to take and many streams' work would queue behind it. A
    // loop that waits for each packet, or takes one stream's burst, does
    // the work at once: a hand-over would only add a thread's wake-up, and
    // one stream's packets are handled one after another wherever they go.
    virtual bool handsStreamWorkOver() const { return false; }
    // While this thread handles a run of the framing's received packets:
    // takes work to run here at the run's end, before the sends the run let
    // out leave, and answers true. Otherwise false, with work left as it is.
    virtual bool runAtEndOfReceive(std::function<void()>& work);
    // The io service whose workers handle the packets this framing
    // receives, where its streams' timers belong too; a share in its life
    // only when it is the connection's own.
    virtual std::shared_ptr<ZarvoIoService> receivingService();

    const std::string& name() const { return name_; }
    bool clientRole() const { return clientRole_; }
    bool isOpen() { return framingState() == 0; }
    bool isClosed() { return framingState() != 0; }

    // The next user data, at most out's whole window; a larger frame comes out
    // in pieces, each with the frame's tag and sequence number.
    result_t recv(IBuffer& out, uint16_t& tag, int waitMs, uint16_t* seq = nullptr);
    result_t getReceiveStatus(int waitMs);

    // The request is the first requestLength bytes of buffer; the reply is
    // written into the same buffer from its start, at most bufferSize bytes.
    result_t sendRecv(uint8_t* buffer, size_t bufferSize, size_t requestLength, size_t& replyLength,
                      uint16_t& tag, int msecWait, int msecXmit);
    result_t sendRecv(uint8_t* buffer, size_t bufferSize, size_t requestLength, size_t& replyLength,
                      int msecWait, int msecXmit);
    // Always this class's request and response, with tag 0.
    result_t sendRecv(Buffer& buffer, int msecWait, int msecXmit);
    // Repeats the send, at each change the framing announces, while it
    // answers SEND_BUSY and waitMs has not run out.
    result_t sendWait(const OBuffer& data, uint32_t waitMs, uint16_t tag, bool ignored, bool internal);

    // Waits until isUnique() holds or `limit` has passed; true when it holds.
    bool awaitUnique(std::chrono::milliseconds limit);
    // Before the first wait: the waits' deadlines then pass on this clock
    // instead of the steady clock (tests).
    void useManualClock(std::shared_ptr<ManualTimerClock> clock);

    // Made through the factory on first use and kept for the framing's life;
    // empty when the factory makes none.
    boost::shared_ptr<FramingStreamManager> getStreamManager();

    const ReceiveQueue& rcvdQueue() const { return input_.queue; }
    void setLatestTrResult(result_t result) { latestTrResult_ = result; }
    uint16_t getLatestSeq() const { return latestSeq_; }
    void setLatestSeq(uint16_t seq) { latestSeq_ = seq; }
    void appendConcurrentQueueName(const char* text);
    void changeLogName(const std::string& name) { name_ = name; }

protected:
    // Wakes every caller waiting in this framing. A subclass calls it when
    // isUnique() may have changed and after each packet it has received
    // (a reply or a notification may be waiting). Cheap when nobody waits.
    void announceChange();

private:
    typedef std::chrono::steady_clock WaitClock;


    struct FramingInput
    {
        ReceiveQueue queue;
        FramingBuffer current;
        size_t readOffset = 0;
        // A frame is taken and not yet handed out whole; also an empty one.
        bool holding = false;

        size_t unread() const { return current.data.size() - readOffset; }
    };

    // True when a frame is at hand, waiting at most waitMs for the next one.
    bool haveFrame(int waitMs);
    class RequestDeadlines;

    result_t sendRecvBase(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit);
    // Waits for the reply to one attempt; none when the next attempt is due.
    boost::optional<result_t> awaitReply(Buffer& buffer, uint16_t& tag, RequestDeadlines& deadlines,
                                         const boost::optional<uint16_t>& expected);
    // The notification's code as the reply; refused when the buffer is too short for it.
    result_t replyWithException(Buffer& buffer, uint32_t code);

    std::string name_;
    bool clientRole_;
    FramingInput input_;
    std::atomic<result_t> latestTrResult_{OK};
    std::atomic<uint16_t> latestSeq_{0};
    boost::shared_ptr<FramingStreamManager> streamManager_;
    std::mutex mutex_;
    // Guards only streamManager_, so that the receive and close paths never
    // wait for a request, which holds mutex_ throughout.
    std::mutex streamManagerMutex_;
    // Shared with the receive queue, which announces each frame and its stop.
    const std::shared_ptr<FramingChanges> changes_;
};

// Holds a framing's sends on this thread for its own lifetime, so that the
// packets sent meanwhile leave together; a null framing holds nothing.
class HeldSends : private boost::noncopyable
{
public:
    explicit HeldSends(boost::shared_ptr<Framing> framing) : framing_(std::move(framing))
    {
        if (framing_)
            framing_->holdSends();
    }
    ~HeldSends()
    {
        if (framing_)
            framing_->releaseSends();
    }

private:
    const boost::shared_ptr<Framing> framing_;
};

} // namespace zarvo
