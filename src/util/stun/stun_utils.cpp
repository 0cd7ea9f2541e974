/*
 * Moves single STUN messages between a UDP socket and completion handlers, and reads endpoints out
 * of decoded messages. A send encodes the message first; a receive decodes the datagram and pairs
 * it with its sender. Each operation owns its buffer through a shared pointer held by its
 * completion handler, so calls share no state here.
 */
#include "util/stun/stun_utils.h"

#include "base/log.h"

#include <boost/asio/buffer.hpp>

#include <array>
#include <memory>

ZARVO_LOG_MODULE(DEFAULT);

namespace zarvo {
namespace stun {

namespace {

// One receive buffer and the sender it came from.
struct StunPacket
{
    std::array<uint8_t, StunUtils::maxDatagramSize> data{};
    UdpEndpoint sender{boost::asio::ip::address_v4::any(), 0};
};

// Ends a receive with one handler call in each case. A datagram that does not decode is reported
// with error 0 and no answer, so the handler has to test the answer as well as the error.
void stunPacketReceiver(const boost::system::error_code& error, size_t size,
                        const std::shared_ptr<StunPacket>& packet, const ResponseHandler& handler)
{
    if (error) {
        ZLOG_TRACE << "Failed to received stun packet" << error.message();
        handler(error, boost::none);
        return;
    }
    ZLOG_TRACE << "received stun packet length: " << size;
    StunMessage message;
    // Only the received bytes are decoded: a 20-byte datagram gives a 20-byte vector, without the
    // zeros that fill the rest of the array.
    if (!message.decode(std::vector<uint8_t>(packet->data.begin(), packet->data.begin() + long(size)))) {
        ZLOG_ERROR << "Could not decode stun packet";
        handler(error, boost::none);
        return;
    }
    handler(error, StunAnswer(packet->sender, std::move(message)));
}

} // namespace

void StunUtils::asyncSendStunRequest(udp::socket& socket, const UdpEndpoint& destination,
                                     const StunMessage& message, SendHandler handler)
{
    // Asio buffers do not own their memory, so the completion handler captures the bytes to keep
    // them until the send is done. The caller's message is not needed after this line.
    auto bytes = std::make_shared<std::vector<uint8_t>>(message.encode());
    socket.async_send_to(boost::asio::buffer(*bytes), destination,
                         [bytes, handler = std::move(handler)](const boost::system::error_code& error,
                                                               size_t) { handler(error); });
}

void StunUtils::recvStunPacket(udp::socket& socket, ResponseHandler handler)
{
    // Asio writes both the data and the sender after this function has returned, so both live in
    // one packet that the completion handler holds.
    auto packet = std::make_shared<StunPacket>();
    socket.async_receive_from(boost::asio::buffer(packet->data), packet->sender,
                              [packet, handler = std::move(handler)](const boost::system::error_code& error,
                                                                     size_t size) {
                                  stunPacketReceiver(error, size, packet, handler);
                              });
}

// Empty both when the attribute is absent and when it does not parse.
boost::optional<UdpEndpoint> StunUtils::getMappedAddress(const StunMessage& message)
{
    const auto attribute = message.findAttribute(attributeMappedAddress);
    return attribute ? StunAttributeAddress::parse(*attribute) : boost::none;
}

boost::optional<UdpEndpoint> StunUtils::getXorMappedAddress(const StunMessage& message)
{
    const auto attribute = message.findAttribute(attributeXorMappedAddress);
    // The parser needs the whole message because an IPv6 address is masked with the transaction id
    // too.
    return attribute ? StunAttributeXorAddress::parse(*attribute, message) : boost::none;
}

boost::optional<UdpEndpoint> StunUtils::getChangedAddress(const StunMessage& message)
{
    auto attribute = message.findAttribute(attributeChangedAddress);
    if (!attribute)
        attribute = message.findAttribute(attributeOtherAddress);
    return attribute ? StunAttributeAddress::parse(*attribute) : boost::none;
}

bool StunUtils::isUnset(const UdpEndpoint& endpoint)
{
    return endpoint == UdpEndpoint(boost::asio::ip::address_v4::any(), 0);
}

// Differs from Asio's operation_aborted, which is in the system category; comparing with
// errc::operation_canceled matches both.
boost::system::error_code StunUtils::cancelled()
{
    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}

} // namespace stun
} // namespace zarvo
