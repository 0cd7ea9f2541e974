/*
 * Runs request and reply dialogues with one device over an IPv4 UDP socket, one at a time. A
 * dialogue counts up a shared counter, writes it into the request header, and repeats the request
 * until a datagram echoing that counter arrives, time runs out or the link closes. Receives
 * complete on the io service: the handler drops what does not match and keeps one reply in the
 * buffer, and the waiting dialogue copies it out and starts the next receive. connectLocal must
 * succeed before a dialogue can. Closing from another thread wakes a waiting dialogue, which then
 * fails.
 */
#include "comm/framing/uzarvoconnection.h"

#include "base/configuration.h"
#include "base/log.h"
#include "util/zarvo_error.h"
#include "util/zarvo_io_service.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iomanip>
#include <sstream>

ZARVO_LOG_MODULE(MICROPROTO);

namespace zarvo {

namespace {

using LinkClock = std::chrono::steady_clock;

// How long abort() waits for the pending receive to end.
constexpr auto abortPatience = std::chrono::seconds(1);
// The echoed counter sits in bytes 4..7.
constexpr size_t counterOffset = 4;
// The shortest datagram whose counter may be read.
constexpr size_t counterEnd = 8;
// Looked for in the second header byte of a reply, and only once at least one data byte has been
// copied out.
constexpr uint8_t deviceErrorBit = 0x40;

// Sixteen bytes to a line. The cast to unsigned makes the stream print a number instead of a
// character.
std::string hexDump(const uint8_t* bytes, size_t count)
{
    std::ostringstream out;
    out << std::hex << std::setfill('0');
    for (size_t i = 0; i < count; ++i)
        out << std::setw(2) << unsigned(bytes[i]) << ((i % 16 == 15) ? "\n" : " ");
    return out.str();
}

// Least significant byte first, as iWrite stores it: bytes 04 03 02 01 give 0x01020304. The caller
// must have at least eight bytes. Each byte is widened before its shift, since a plain byte would
// be promoted to a signed int and could overflow at 24 bits.
uint32_t readCounter(const uint8_t* bytes)
{
    return uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 24;
}

// Tells an ending that comes from closing the socket, which is expected and only traced, from a
// real receive failure, which is logged as an error.
bool isClosedError(const boost::system::error_code& error)
{
    return error == boost::asio::error::operation_aborted || error == boost::asio::error::bad_descriptor ||
           error.value() == static_cast<int>(ZarvoErrc::stopped);
}

} // namespace

// The receiving half: everything the pending receive's handler touches. The
// handler holds it, so it lives until the handler has run even when the link
// has gone.
class UZarvoConnection::Receiver : public std::enable_shared_from_this<Receiver>
{
public:
    explicit Receiver(const std::string& name) : name_(name), socket_(ZarvoIoServiceSingleton::instance())
    {
        std::memset(buffer_, 0, sizeof buffer_);
    }

    // The state becomes OPEN only after both steps succeed. A failed bind closes the socket again,
    // so no half-opened one is left behind.
    bool open(const UdpEndpoint& local)
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        boost::system::error_code error;
        socket_.open(boost::asio::ip::udp::v4(), error);
        if (error) {
            ZLOG_ERROR << name_ << ": Can't open socket (" << error.value() << ") " << error.message();
            return false;
        }
        socket_.bind(local, error);
        if (error) {
            ZLOG_ERROR << name_ << ": Can't bind to " << local << " (" << error.value() << ") " << error.message();
            boost::system::error_code ignored;
            socket_.close(ignored);
            return false;
        }
        state_ = OPEN;
        return true;
    }

    void startRead()
    {
        ZLOG_DEBUG << "startRead()";
        // Both values are set before the receive starts, because its handler may run on an io
        // thread at once and its results must not be overwritten here. The zero length also gives
        // the buffer back to the receive.
        receivedLength_ = 0;
        reading_ = true;
        auto self = shared_from_this();
        std::lock_guard<std::mutex> lock(socketMutex_);
        socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                                   [self](const boost::system::error_code& error, size_t bytes) {
                                       self->handleRead(error, bytes);
                                   });
    }

    // Bytes sent, or -1 with the error logged.
    int send(const uint8_t* bytes, size_t count, const UdpEndpoint& device)
    {
        boost::system::error_code error;
        size_t sent = 0;
        {
            // Starting a receive, sending and closing come from different threads, and an asio
            // socket object must not be used by two at once.
            std::lock_guard<std::mutex> lock(socketMutex_);
            sent = socket_.send_to(boost::asio::buffer(bytes, count), device, 0, error);
        }
        if (error) {
            ZLOG_ERROR << name_ << ": send failure (" << error.value() << ") " << error.message();
            return -1;
        }
        return int(sent);
    }

    // The held datagram echoes the current counter.
    bool holdsCurrentReply() const { return readCounter(buffer_) == counter_; }

    // The state changes first, so the handler that the closing socket releases sees CLOSED and
    // starts no further receive. The result says whether a receive was pending on entry, not
    // whether it ended within the patience. With no receive pending it returns without waiting.
    bool abort()
    {
        ZLOG_TRACE << name_ << ": abort()";
        state_ = CLOSED;
        wakeWaiters();
        closeSocket();
        bool pending = reading_;
        awaitUntil(LinkClock::now() + abortPatience, [this] { return !reading_; });
        return pending;
    }

    // Until the link closes or holds a whole datagram, at most until the deadline.
    void awaitReplyOrClose(LinkClock::time_point deadline)
    {
        awaitUntil(deadline, [this] { return state_ != OPEN || receivedLength_ >= headerSize; });
    }

    std::atomic<int32_t> state_{NEW};
    std::atomic<bool> reading_{false};
    std::atomic<uint32_t> counter_{0};
    std::atomic<size_t> receivedLength_{0};
    // Written only while a receive is pending, read only while none is.
    uint8_t buffer_[maxDatagram];

private:
    // The condition is tested before the first wait and after every wake-up, so a change made
    // earlier or a spurious wake-up does no harm. Callers learn nothing of a timeout and must look
    // at the state again.
    template <typename Condition> void awaitUntil(LinkClock::time_point deadline, Condition condition)
    {
        std::unique_lock<std::mutex> lock(changeMutex_);
        changed_.wait_until(lock, deadline, condition);
    }

    // Called after state_, reading_ or receivedLength_ changed. Taking the
    // mutex orders the change after any waiter's look at it, so a waiter that
    // has just missed it is already waiting when the notice comes.
    void wakeWaiters()
    {
        { std::lock_guard<std::mutex> lock(changeMutex_); }
        changed_.notify_all();
    }

    void closeSocket()
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }

    void handleRead(const boost::system::error_code& error, size_t bytes)
    {
        // Asked before the error, so a datagram that arrives during a close is dropped too.
        // abort() may be waiting for the flag cleared here.
        if (state_ == CLOSED) {
            ZLOG_TRACE << name_ << ": stopping, do nothing";
            reading_ = false;
            wakeWaiters();
            return;
        }
        if (!error) {
            datagramArrived(bytes);
            return;
        }
        // abort() below wakes the waiters for the other errors.
        reading_ = false;
        if (isClosedError(error)) {
            state_ = CLOSED;
            wakeWaiters();
            ZLOG_TRACE << name_ << ": handleRead: Connection closed";
            return;
        }
        ZLOG_ERROR << name_ << ": handleRead error: " << error.value() << " " << error.message();
        // The flag is already clear: abort() would otherwise wait for this
        // very handler and stall the io worker for a second.
        abort();
    }

    // Each rejected datagram starts the next receive, so the link keeps listening. A matching one
    // does not: the buffer then stays untouched until iRead or iFlush starts a receive again.
    void datagramArrived(size_t bytes)
    {
        // A held length of zero means that nothing is held, so an empty datagram cannot be kept as
        // a reply.
        if (bytes == 0) {
            startRead();
            return;
        }
        // Bytes 4..7 of a shorter datagram were never written by it.
        if (bytes < counterEnd) {
            ZLOG_ERROR << name_ << ": Received short (" << bytes << ") discarded";
            startRead();
            return;
        }
        const uint32_t received = readCounter(buffer_);
        const uint32_t expected = counter_;
        // Typically a late answer to an earlier request: with the counter at 8, an echo of 7 is
        // dropped. Only equality counts, so the counter may wrap around.
        if (received != expected) {
            ZLOG_TRACE << name_ << ": handleRead: " << bytes << " bytes discarded, seq=" << received << " expect "
                       << expected;
            startRead();
            return;
        }
        ZLOG_TRACE << name_ << ": handleRead: " << bytes << " bytes";
        if (bytes < headerSize) {
            ZLOG_ERROR << name_ << ": Received short (" << bytes << ") discarded";
            startRead();
            return;
        }
        receivedLength_ = bytes;
        reading_ = false;
        wakeWaiters();
    }

    const std::string name_;
    std::mutex changeMutex_;
    std::condition_variable changed_;
    std::mutex socketMutex_;
    boost::asio::ip::udp::socket socket_;
    UdpEndpoint sender_;
};

UZarvoConnection::UZarvoConnection(std::string name)
    : name_(std::move(name)), receiver_(std::make_shared<Receiver>(name_)), device_(boost::asio::ip::address_v4::any(), 0)
{
    std::memset(sendBuffer_, 0, sizeof sendBuffer_);
}

UZarvoConnection::~UZarvoConnection()
{
    abort();
    ZLOG_TRACE << "+dtor+ UZarvoConnection, abort completed";
}

// Sends nothing, so success does not show that the device is there. Port 0 lets the system pick
// the local port, and the first receive is started here so that a reply finds one pending.
bool UZarvoConnection::connectLocal(const UdpEndpoint& device)
{
    device_ = device;
    if (!receiver_->open(UdpEndpoint(boost::asio::ip::address_v4::any(), 0)))
        return false;
    receiver_->startRead();
    return true;
}

bool UZarvoConnection::isOpen() const { return receiver_->state_ == OPEN; }

// Does not take the dialogue mutex, so it can interrupt a dialogue that is waiting for its reply.
bool UZarvoConnection::close()
{
    ZLOG_TRACE << name_ << ": close()";
    abort();
    return true;
}

bool UZarvoConnection::abort() { return receiver_->abort(); }

// With 1000 ms overall and 300 ms between retransmissions, the request goes out at about 0, 300,
// 600 and 900 ms, and the dialogue fails at 1000. The reply overwrites the request in the same
// buffer, which is harmless because nothing is resent after a reply has been read.
int UZarvoConnection::dialogue(uint8_t* buffer, int capacity, int requestLength, int& replyLength, int overallMs,
                               int retransmissionMs)
{
    std::lock_guard<std::mutex> lock(dialogueMutex_);
    replyLength = 0;
    const LinkClock::time_point overallEnd = LinkClock::now() + std::chrono::milliseconds(std::max(0, overallMs));
    // Counted once per dialogue, not per transmission, so a reply to any copy of the request
    // matches. Counting before the flush makes the receive restarted there reject answers to the
    // previous request.
    ++receiver_->counter_;
    // A reply that came after its own dialogue ended is not this one's.
    iFlush();
    // Without a retransmission interval inside the overall time-out the request goes once.
    const bool resends = retransmissionMs > 0 && retransmissionMs <= overallMs;
    for (;;) {
        if (iWrite(buffer, requestLength) != requestLength)
            return DLG_SEND_FAILURE;
        const LinkClock::time_point resendAt =
            resends ? LinkClock::now() + std::chrono::milliseconds(retransmissionMs) : overallEnd;
        for (;;) {
            // Asked before the held reply, so a closed link fails the dialogue even if an answer
            // has arrived.
            if (receiver_->state_ != OPEN) {
                ZLOG_TRACE << "dialogue: Receive error";
                return DLG_RECEIVE_FAILURE;
            }
            if (receiver_->receivedLength_ >= headerSize) {
                // A reply to the previous counter, matched just before this
                // dialogue counted on, is not this one's.
                if (!receiver_->holdsCurrentReply()) {
                    iFlush();
                    continue;
                }
                bool deviceError = false;
                replyLength = iRead(buffer, capacity, deviceError);
                if (replyLength >= 0)
                    return deviceError ? DLG_DEVICE_ERROR : DLG_OK;
                ZLOG_TRACE << "iRead() indicated failure";
                return DLG_RECEIVE_FAILURE;
            }
            // The overall deadline is asked first, also when both have passed.
            const LinkClock::time_point now = LinkClock::now();
            if (now >= overallEnd) {
                ZLOG_TRACE << "dialogue: timeout";
                return DLG_RECEIVE_FAILURE;
            }
            if (resends && now >= resendAt)
                break;
            receiver_->awaitReplyOrClose(std::min(overallEnd, resendAt));
        }
    }
}

// Returns the data bytes sent without the header, so a request without data succeeds with 0. A
// length out of range also gives 0, which differs from the requested length and so counts as a
// failure in dialogue.
int UZarvoConnection::iWrite(const uint8_t* data, int length)
{
    if (length < 0 || size_t(length) > maxData)
        return 0;
    std::memset(sendBuffer_, 0, sizeof sendBuffer_);
    const uint32_t counter = receiver_->counter_;
    for (size_t i = 0; i < 4; ++i)
        sendBuffer_[counterOffset + i] = uint8_t(counter >> (8 * i));
    if (length > 0)
        std::memcpy(sendBuffer_ + headerSize, data, size_t(length));
    const size_t datagramLength = headerSize + size_t(length);
    ZLOG_TRACE << name_ << ": Sending " << datagramLength << " bytes to " << device_ << ":\n"
               << hexDump(sendBuffer_, datagramLength);
    const int sent = receiver_->send(sendBuffer_, datagramLength, device_);
    if (sent < 0)
        return -1;
    if (size_t(sent) < datagramLength) {
        ZLOG_ERROR << name_ << ": sending only " << sent << " of " << datagramLength << " bytes";
        if (size_t(sent) < headerSize)
            return -1;
    }
    return sent - int(headerSize);
}

// Gives -1 on a closed link and 0 when nothing is held. Otherwise it consumes the reply, even when
// the destination is too small: of 20 data bytes with room for 8, the first 8 are copied and the
// rest are lost.
int UZarvoConnection::iRead(uint8_t* destination, int capacity, bool& deviceError)
{
    if (receiver_->state_ != OPEN) {
        ZLOG_WARN << "Tried to read from closed connection";
        return -1;
    }
    const size_t received = receiver_->receivedLength_;
    if (received == 0)
        return 0;
    // Cannot go negative, since the handler keeps only datagrams with a whole header.
    int n = int(received - headerSize);
    if (capacity < n) {
        ZLOG_WARN << name_ << ": Data lost, room for " << capacity << " bytes of " << n;
        n = std::max(0, capacity);
    }
    deviceError = false;
    if (n > 0) {
        std::memcpy(destination, receiver_->buffer_ + headerSize, size_t(n));
        deviceError = (receiver_->buffer_[1] & deviceErrorBit) != 0;
    }
    ZLOG_TRACE << name_ << ": Received " << received << " bytes from " << device_
               << (deviceError ? " (error!)" : "") << ":\n"
               << hexDump(receiver_->buffer_, received);
    // Must come last: from here on the next datagram may overwrite the buffer that was copied,
    // tested and dumped above.
    receiver_->startRead();
    return n;
}

// 0 when a reply is held, 2 when the link is open without one, 1 when it is closed without one.
int UZarvoConnection::iAvailable() const
{
    if (receiver_->receivedLength_ >= headerSize)
        return 0;
    return isOpen() ? 2 : 1;
}

void UZarvoConnection::iFlush()
{
    // Nothing held means that an open link already has its receive pending, and a second one would
    // share its buffer.
    if (receiver_->receivedLength_ == 0)
        return;
    receiver_->receivedLength_ = 0;
    if (isOpen())
        receiver_->startRead();
}

} // namespace zarvo
