// UZarvoConnection: the link to an older LAN device that answers one request
// datagram with one reply datagram. A dialogue sends the request with a
// counter in bytes 4..7, resends it at a fixed interval and waits for the
// reply that echoes the counter, up to an overall time-out.
//
// Datagrams (at most 1500 bytes): 12 header bytes, then up to 1488 data
// bytes. Request: zero, the counter (least significant byte first), zero.
// Reply: bit 0x40 of byte 1 reports a device error; bytes 4..7 echo the counter.
//
// Owned through boost::shared_ptr by whoever made it. The pending receive
// shares the receiving half with the link, so it may outlive the link.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/core/noncopyable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo {

class UZarvoConnection : private boost::noncopyable
{
public:
    typedef boost::asio::ip::udp::endpoint UdpEndpoint;

    enum state_t : int32_t { NEW = 0, OPEN = 1, CLOSED = 2 };
    enum dialogue_t : int { DLG_OK = 0, DLG_DEVICE_ERROR = 1, DLG_RECEIVE_FAILURE = 2, DLG_SEND_FAILURE = 3 };

    static constexpr size_t maxDatagram = 1500;
    static constexpr size_t headerSize = 12;
    static constexpr size_t maxData = maxDatagram - headerSize;

    explicit UZarvoConnection(std::string name);
    // Aborts, waiting a little for the pending receive.
    virtual ~UZarvoConnection();

    // Opens an IPv4 socket on an ephemeral port toward the device and starts receiving.
    bool connectLocal(const UdpEndpoint& device);
    virtual bool isOpen() const;
    virtual bool close();
    // The request is the first requestLength bytes of buffer; the reply data
    // are written from its start, at most capacity bytes.
    virtual int dialogue(uint8_t* buffer, int capacity, int requestLength, int& replyLength, int overallMs,
                         int retransmissionMs);
    // Closes and waits up to about a second for the pending receive's
    // handler; true when one was still pending.
    bool abort();

    // Data bytes sent; 0 when the request is too long, -1 on a send error.
    int iWrite(const uint8_t* data, int length);
    // Data bytes of the held reply copied out; -1 when the link is not open.
    int iRead(uint8_t* destination, int capacity, bool& deviceError);
    // 0 when a reply is waiting, 2 when open without one, 1 when not open.
    int iAvailable() const;
    // Forgets a held datagram and receives again.
    void iFlush();

    const std::string& name() const { return name_; }

private:
    class Receiver;

    const std::string name_;
    const std::shared_ptr<Receiver> receiver_;
    std::mutex dialogueMutex_;
    UdpEndpoint device_;
    uint8_t sendBuffer_[maxDatagram];
};

} // namespace zarvo
