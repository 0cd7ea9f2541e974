// StreamC: one byte stream of the client over a device connection's framing.
// It owns the stream's control block and rings, serialises every use of them
// under one lock, drives the control block with a pulse timer on the
// process-wide io service, feeds it the packets the stream manager routes to
// its tag, and sends the packets it builds. Completions are posted to the io
// service, never run under the lock. Always owned by the shared pointer that
// create makes.
#pragma once

#include "comm/streaming/streaminginterface.h"
#include "uzarvo/uzarvo_stream.h"
#include "util/object_tracker.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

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
    // The device role: the configuration and a running pulse, waiting for a
    // peer's SYN through put. Only a device-side stream manager uses it.
    void startResponder(const FramingStreamConfig& config);
    // Begins an orderly close and releases the stream once it is closed, or
    // resets and releases it when it is not closed within LINGER_MS. Data
    // written before still goes out.
    void releaseWhenClosed();

    // One received stream packet; one without WINDOW is ignored.
    void put(const std::shared_ptr<Packet>& packet);
    Stats getStats();
    const zarvo_stream_s* controlBlock() const { return &stream_; }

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
    bool available() override;
    bool close() override;
    bool forceClose() override;
    bool closeWrite() override;
    bool isOpen() override;
    bool isClosed() override;
    bool isWriteable() override;
    void release() override;
    uint16_t getTag() override { return stream_.streamTag; }

    // The largest segment whose DATA packet fits one UDP datagram.
    static uint16_t largestSegment();

private:
    typedef std::unique_lock<std::mutex> Lock;

    StreamC(const boost::shared_ptr<Framing>& framing, uint16_t tag);
    ~StreamC() override;
    static void deleter(StreamC* stream);
    void selfDestruct();

    void initConfigLocked(const FramingStreamConfig& config);
    bool readWindow(const uint8_t* body, size_t length, zarvo_win_info* info);
    void initStreamTimer();
    void onTimedEvent(const boost::system::error_code& error);
    void resetStreamPulse();
    void updateTimeOut();
    void checkTimersAndEvents();
    void checkEvents();
    void releaseIfDone();
    void releaseLocked();
    void waitForPulse();
    void readSomeData();
    void writeSomeData();
    void startWriteSomeOfAll(const uint8_t* bytes, size_t length, size_t offset, IoHandler handler);
    void writeSomeOfAllHandler(const uint8_t* bytes, size_t length, size_t offset, const IoHandler& handler,
                               const boost::system::error_code& error, size_t written);
    template <typename Work> void postWork(Work work);
    template <typename Handler, typename... Args> static void postHandingOver(Handler& handler, Args... args);

    zarvo_stream_s stream_;
    std::mutex mutex_;
    std::vector<zarvo_xmit_buffer> xmitRing_;
    std::vector<zarvo_recv_buffer> recvRing_;
    // Left unzeroed: an area is only read up to what was received into it,
    // and clearing a whole window's worth (1.4 MB with the usual settings)
    // held up every stream's opening packet on each side.
    std::unique_ptr<uint8_t[]> recvData_;
    boost::weak_ptr<Framing> framing_;
    bool released_ = false;
    bool releaseWhenClosed_ = false;
    zarvo_stamp_t lingerDeadline_ = 0;
    boost::asio::steady_timer timer_;
    IoHandler readHandler_;
    uint8_t* readBuffer_ = nullptr;
    size_t readLength_ = 0;
    IoHandler writeHandler_;
    const uint8_t* writeBuffer_ = nullptr;
    size_t writeLength_ = 0;
    CloseHandler closeHandler_;
    zarvo_stamp_t nextEvent_ = 0;
    ObjectTracker tracker_;
};

} // namespace zarvo
