// Transceiver: one packet transport under a packet framing. It carries whole
// encoded packets to one device and delivers those that arrive; tags,
// sequence numbers, encryption and keep-alive are the framing's business.
//
// The contract every implementation keeps:
// - asyncConnect returns at once; its handler runs exactly once, on an io
//   thread, never inside asyncConnect. Error 0 means connected. A close
//   while a connect is pending completes it with "Zarvo errors" 2.
// - asyncRecvPacket only after a successful connect and one at a time; the
//   handler gets the length of exactly one packet, or an error once the
//   transport is closed or broken. recvWaitingPacket, lastSenderIsPeer and
//   trustLastSender only from that handler, before the next asyncRecvPacket.
// - canSendPacket, trSendPacket, trQueuePacket and trSendQueued may be
//   called from any thread, also at once, and never block on the network.
// - trClose may be called from any thread any number of times; only the
//   first call acts.
// - holdSends and releaseSends pair up on one thread, around a run of
//   received packets whose answers may go out together.
// Implementations are owned through boost::shared_ptr whose deleter closes
// them before deleting.
#pragma once

#include "comm/framing/framing.h"
#include "util/adaptive_mutex.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {

class Packet;
class ZarvoIoService;
struct RendezvousStats;

class Transceiver : private boost::noncopyable
{
public:
    typedef boost::function<void(const boost::system::error_code&, unsigned long)> RecvHandler;
    typedef boost::function<void(const boost::system::error_code&)> ConnectHandler;

    // What trSendPacket answers.
    static constexpr int32_t SEND_ACCEPTED = 0;
    static constexpr int32_t SEND_REFUSED_BUSY = 1;
    static constexpr int32_t SEND_REFUSED_CLOSED = 2;

    Transceiver(std::string name, bool tagSupported) : tagSupported_(tagSupported), name_(std::move(name)) {}
    virtual ~Transceiver() = default;

    virtual Framing::connect_t connType() const = 0;
    // Can carry packets, or is still connecting.
    virtual bool isOpenConn() const = 0;
    // Closed, or failed.
    virtual bool isClosedConn() const = 0;
    // Milliseconds; 0 when the transport needs no keep-alive.
    virtual int32_t keepAliveInterval() const = 0;
    virtual int32_t keepAliveTimeOut() const = 0;
    // Delivers every packet in order.
    virtual bool isReliable() const { return false; }
    // Only a transport that ran a rendezvous has a record.
    virtual boost::shared_ptr<RendezvousStats> rendezvousStats() { return {}; }
    // SEND_ACCEPTED, SEND_REFUSED_BUSY (packet dropped) or any other value on failure.
    virtual int32_t trSendPacket(std::shared_ptr<Packet> packet) = 0;
    // trSendPacket in two steps, for a caller that orders its packets under
    // a lock of its own: trQueuePacket under that lock hands the packet over
    // in its place, and trSendQueued once the lock is released sends what
    // waits. A transport that has nothing to gain sends in the first step.
    virtual int32_t trQueuePacket(std::shared_ptr<Packet> packet) { return trSendPacket(std::move(packet)); }
    virtual void trSendQueued() {}
    // OK when a packet may be handed over now, SEND_BUSY otherwise.
    virtual Framing::result_t canSendPacket() = 0;
    virtual void asyncRecvPacket(unsigned char* buffer, uint64_t capacity, RecvHandler handler) = 0;
    // The length of a packet that has already arrived, taken without
    // waiting; none when nothing waits or the transport cannot tell.
    virtual boost::optional<unsigned long> recvWaitingPacket(unsigned char* /*buffer*/, uint64_t /*capacity*/)
    {
        return boost::none;
    }
    // Whether the packet just delivered came from the peer: the endpoint
    // the transport talks to, or one that has delivered a fresh packet of
    // the peer on this connection (a device may answer from another address
    // after a NAT rebinding). A transport with one peer only, such as a
    // relay connection, always knows.
    virtual bool lastSenderIsPeer() const { return true; }
    // The packet just delivered was the peer's and fresh (CryptoHelper::
    // decryptOne): its sender speaks for the peer from now on.
    virtual void trustLastSender() {}
    virtual void asyncConnect(ConnectHandler handler) = 0;
    virtual void trClose() = 0;
    // Until releaseSends, packets this thread hands over may wait to leave
    // together with the ones after them; a transport that sends each packet
    // at once ignores both.
    virtual void holdSends() {}
    virtual void releaseSends() {}
    // The io service whose workers handle the packets this transport
    // receives: the process-wide one, without a share in its life, unless the
    // transport has its own.
    virtual std::shared_ptr<ZarvoIoService> receivingService() const;

    // Whether the peer behind this transport understands stream tags.
    bool isTagSupported() const { return tagSupported_; }
    const std::string& name() const { return name_; }

    // A receive handler the io service treats as continuing the handler
    // that starts the receive (the framing starts the next receive at the
    // end of the last one's handler): a completion that is ready at once
    // then waits on the starting worker thread for that handler to return,
    // instead of waking another worker for each packet.
    struct ContinuedReceive
    {
        RecvHandler handler;
        void operator()(const boost::system::error_code& error, unsigned long length) const
        {
            handler(error, length);
        }
        friend bool asio_handler_is_continuation(ContinuedReceive*) { return true; }
    };
    // Queues handler(error, length) on the receiving io service as a
    // continuation of the running handler, as ContinuedReceive does.
    static void deferReceived(boost::asio::io_context& receiving, RecvHandler handler,
                              const boost::system::error_code& error, unsigned long length);

private:
    const bool tagSupported_;
    const std::string name_;
};

// The packets a datagram transceiver has been handed and not sent yet, in
// the order they were handed over. While a thread holds its sends, the
// packets it hands over stay until its release or until a batch is full;
// several threads may hold at once, and a send from any thread that does
// not hold takes the kept ones along, so nothing overtakes them.
// One thread at a time sends, without the owner's lock: a thread that hands
// a packet over while another one sends leaves it to that one, which sends
// until nothing is left. So a caller that hands its packets over under its
// own ordering lock and sends them after releasing it never holds that lock
// across a system call, nor waits for another thread's.
// The owner guards it with its own send mutex, held across every call.
class HeldDatagrams
{
public:
    // Its owner's send mutex: held for a few instructions at a time, by
    // every thread that sends.
    using Mutex = AdaptiveMutex;
    using Lock = std::unique_lock<Mutex>;
    using Packets = std::vector<std::shared_ptr<Packet>>;
    using Datagrams = std::vector<boost::asio::const_buffer>;
    // What one system call sends at most, and so the most kept back.
    static const size_t maxHeld;

    // sendAll sends the datagrams, the encoded packets, in order. It runs
    // without the owner's lock, on one thread at a time.
    explicit HeldDatagrams(std::function<void(const Packets&, const Datagrams&)> sendAll);
    ~HeldDatagrams();

    void hold();
    // Ends the calling thread's last hold and sends what is kept.
    void release(Lock& lock);
    // Keeps the packet, after all handed over before it.
    void add(std::shared_ptr<Packet> packet);
    // Sends what is kept, unless the calling thread holds and a batch has
    // room, or another thread is sending already.
    void send(Lock& lock);
    // add, then send.
    void hand(std::shared_ptr<Packet> packet, Lock& lock);
    // Sends all that is kept whoever holds, once a send on another thread
    // has ended, as at a close.
    void sendNow(Lock& lock);

private:
    bool callerHolds() const;
    void sendKept(Lock& lock);

    const std::function<void(const Packets&, const Datagrams&)> sendAll_;
    // One entry per hold not yet released; a thread may hold more than once.
    std::vector<std::thread::id> holders_;
    bool sending_ = false;
    std::condition_variable_any sendEnded_;
    Packets packets_;
    // The sending thread's: the packets it sends and their bytes.
    Packets inSend_;
    Datagrams datagrams_;
};

} // namespace zarvo
