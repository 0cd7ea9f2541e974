// PacketFraming: the framing of every device connection that runs over
// packets. It races a first choice (UDP) and a second choice (relay)
// transceiver for 15 s, keeps the one its rules choose, reports the outcome
// once to the connection statistics, and then carries protected packets over
// it: sends through the connection's CryptoHelper, and a receive loop that
// checks each packet and routes its data by tag (control messages, stream
// packets to the stream manager, user data to the receive queue).
//
// Made only by create(), owned through boost::shared_ptr; dropping the last
// reference closes the framing. Lock order: the base's framing mutex (a whole
// request) before this class's mutex (every send from its sequence number to
// its hand-over, connect completion), before the crypto helper's sealing lock
// (a control message sealed under this class's mutex). The receive mutex (the
// check of a received packet, the notification it leaves) is never held
// together with this class's mutex.
#pragma once

#include "comm/framing/framing.h"
#include "util/adaptive_mutex.h"
#include "util/shared_bytes.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvo {

class CryptoHelper;
class FramingKeepAlive;
class Packet;
class StatisticsMessageClient;
class Transceiver;

class PacketFraming : public Framing, public boost::enable_shared_from_this<PacketFraming>
{
public:
    // Control commands, the first four data bytes of a frame on the control tag.
    static constexpr uint32_t KEEP_ALIVE = 0;
    static constexpr uint32_t UDT_OK = 1;
    static constexpr uint32_t UDT_CLOSED = 2;
    static constexpr uint32_t UDP_CLOSED = 3;

    enum state_t { MADE = 0, CONNECTING = 1, CONNECTED = 2, FAILED = 3 };

    // Room for the largest datagram a transceiver can deliver.
    static constexpr size_t receiveBufferSize = 65536;
    // Packets one receive handler takes before it waits again.
    static constexpr int PACKETS_PER_RECEIVE = 64;
    // A receive run that takes at least this many packets of more than one
    // stream finds them arriving in bursts. A short stream's data, its FIN
    // and an ACK often come together: a run of three is one stream's
    // exchange, whose completions are best run where it was taken, not a
    // burst of many streams' work to pass to the shared workers.
    static constexpr int PACKETS_IN_A_BURST = 4;

    // The framing, already connecting. Either transceiver may be empty.
    static boost::shared_ptr<PacketFraming> create(const char* name, bool clientRole,
                                                   const boost::shared_ptr<CryptoHelper>& crypto,
                                                   const boost::shared_ptr<Transceiver>& first,
                                                   const boost::shared_ptr<Transceiver>& second,
                                                   const boost::shared_ptr<StatisticsMessageClient>& statsClient);
    ~PacketFraming() override;

    connect_t framingType() override;
    bool isUnique() override;
    bool isTagSupported() override;
    bool isReliable() override;
    int framingState() override;
    // Always CLOSED; the close steps run once, also when two closes overlap.
    result_t framingClose() override;
    using Framing::send;
    result_t send(const OBuffer& data, uint16_t tag, bool internal, PayloadVector& payloads) override;
    result_t sendWithSeq(const OBuffer& data, uint16_t tag, uint16_t* seqIn, uint8_t retrans,
                         uint16_t& seqOut) override;
    bool getAndResetNotification(uint32_t& code, uint16_t& tag) override;
    void holdSends() override;
    void releaseSends() override;
    bool handsStreamWorkOver() const override { return handsStreamWorkOver_; }
    bool runAtEndOfReceive(std::function<void()>& work) override;
    std::shared_ptr<ZarvoIoService> receivingService() override;
    // One received packet; CLOSED for a received UDP_CLOSED, NONE_AVAIL when
    // it brings no data.
    virtual result_t dispatchPacket(const std::shared_ptr<Packet>& packet);
    // On the control tag, or on tag 0 when the chosen transceiver has no tags.
    virtual result_t sendKeepAliveCommand(const OBuffer& message);
    virtual void onKeepAliveHeartBeat();
    virtual void onKeepAliveTimeOut();

protected:
    // Subclasses own what they make; only create() installs the closing deleter.
    PacketFraming(const char* name, bool clientRole, const boost::shared_ptr<CryptoHelper>& crypto,
                  const boost::shared_ptr<Transceiver>& first, const boost::shared_ptr<Transceiver>& second,
                  const boost::shared_ptr<StatisticsMessageClient>& statsClient);

private:
    typedef std::unique_lock<AdaptiveMutex> Lock;

    // How a transceiver's connect went.
    enum trStatus_t { TR_CONNECTING = 0, TR_CONNECTED = 1, TR_FAILED = 2 };

    // Closes, stops the keep-alive and deletes: the last owner's deleter.
    static void destroy(PacketFraming* framing);

    // A connect's statistics, taken under the mutex and sent once it is
    // released: building and posting the message there held every other
    // user of the framing, a close among them, for a third of the connect's
    // completion.
    struct UnsentStatistics
    {
        boost::shared_ptr<StatisticsMessageClient> client;
        uint8_t eventCode = 0;

        void send() const;
    };

    void startDataConnection();
    void tr1Connected(const boost::system::error_code& error);
    void tr2Connected(const boost::system::error_code& error);
    void onConnectTimer(const boost::system::error_code& error);
    [[nodiscard]] UnsentStatistics fail();
    // Keeps the winner, closes the loser; a relay chosen is told with UDT_OK.
    [[nodiscard]] UnsentStatistics choose(boost::shared_ptr<Transceiver>& winner,
                                          const boost::shared_ptr<Transceiver>& loser, bool announceOverRelay);
    void startKeepAlive();
    void sendUdtOk();
    // Encrypts a control command and hands it straight to the chosen
    // transceiver; the transceiver's answer, or noPacket.
    int32_t sendControlCommand(uint32_t command);
    // The statistics client, given the chosen transceiver's connection type,
    // with the event code; at most once per framing.
    [[nodiscard]] UnsentStatistics takeStatistics(uint8_t eventCode);
    boost::shared_ptr<FramingKeepAlive> currentKeepAlive();

    result_t doSend(const OBuffer& data, uint16_t tag, bool internal, const PayloadVector& payloads,
                    uint16_t* seqIn, uint8_t retrans, uint16_t& seqOut);
    result_t sendChecks(uint16_t tag, bool internal);
    // Encrypts outside the mutex, then stamps and hands over under it.
    result_t sealAndHandOver(const OBuffer& data, uint16_t tag, const PayloadVector& payloads, uint16_t* seqIn,
                             uint8_t retrans, uint16_t& seqOut);
    result_t stampAndHandOver(const std::shared_ptr<Packet>& packet, const uint16_t* seqIn, uint16_t& seqOut);

    void startReceiving();
    void onReceived(const boost::system::error_code& error, unsigned long length);
    // The packet of that length in receiveBuffer_.
    void handleReceived(unsigned long length);
    void runEndOfReceiveWork();
    result_t dispatchControl(const SharedBytes& data);
    void dispatchStream(const std::shared_ptr<Packet>& packet);
    void noteRunsStream(uint16_t tag);
    void queueUserData(const SharedBytes& data, uint16_t tag, uint16_t seq);

    // The chosen transceiver, readable without the mutex: it is set once.
    Transceiver* chosen() const { return chosenView_.load(std::memory_order_acquire); }

    boost::shared_ptr<StatisticsMessageClient> statsClient_;
    boost::shared_ptr<CryptoHelper> crypto_;
    boost::shared_ptr<Transceiver> chosen_;
    std::atomic<Transceiver*> chosenView_{nullptr};
    boost::shared_ptr<Transceiver> second_;
    boost::shared_ptr<Transceiver> first_;
    int firstStatus_ = TR_CONNECTING;
    int secondStatus_ = TR_CONNECTING;
    std::atomic<int> state_{MADE};
    std::atomic<bool> closed_{false};
    // Whether the last receive run took a burst of several streams'
    // packets; the receive loop's own.
    std::atomic<bool> handsStreamWorkOver_{false};
    // The stream tags of the current receive run: its first (0, never a
    // stream's, before one came), and whether another followed. Only the
    // receive loop touches them.
    uint16_t runsFirstStream_ = 0;
    bool runHasSeveralStreams_ = false;
    // The thread handling a run of received packets, until the run's work is
    // due; no thread otherwise. Only that thread touches endOfReceive_.
    std::atomic<std::thread::id> receivingThread_{};
    std::vector<std::function<void()>> endOfReceive_;
    boost::shared_ptr<FramingKeepAlive> keepAlive_;
    // Every sender of every stream takes it for a few microseconds per
    // packet (its number, its integrity tag, its place in the send order):
    // a sender that finds it taken spins briefly before it sleeps, as a
    // sleep and the wake-up after it cost more than the section.
    AdaptiveMutex mutex_;
    // The receiving side of the crypto helper is apart from its sending side,
    // so checking a packet runs beside the senders' stamping.
    std::mutex receiveMutex_;
    std::array<uint8_t, receiveBufferSize> receiveBuffer_;
    // Where the framing's timers run; before the timer, which it outlives.
    std::shared_ptr<ZarvoIoService> timers_;
    boost::asio::steady_timer connectTimer_;
};

} // namespace zarvo
