// Sending and receiving single STUN datagrams, and the address attributes of
// an answer.
#pragma once

#include "util/stun/stun_message.h"
#include "util/udp_socket.h"

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <utility>

namespace zarvo {
namespace stun {

// An answer and the endpoint it came from.
using StunAnswer = std::pair<UdpEndpoint, StunMessage>;
// On success the error is 0 and the answer is present; on failure it is empty.
using ResponseHandler = std::function<void(const boost::system::error_code&, boost::optional<StunAnswer>)>;
using SendHandler = std::function<void(const boost::system::error_code&)>;

class StunUtils
{
public:
    // A receive takes at most this much; the system truncates longer datagrams.
    static constexpr size_t maxDatagramSize = 1500;

    static void asyncSendStunRequest(udp::socket& socket, const UdpEndpoint& destination,
                                     const StunMessage& message, SendHandler handler);
    static void recvStunPacket(udp::socket& socket, ResponseHandler handler);

    static boost::optional<UdpEndpoint> getMappedAddress(const StunMessage& message);
    static boost::optional<UdpEndpoint> getXorMappedAddress(const StunMessage& message);
    // CHANGED-ADDRESS when present (even when it does not parse), else OTHER-ADDRESS.
    static boost::optional<UdpEndpoint> getChangedAddress(const StunMessage& message);

    // The value of an endpoint not yet learned: IPv4 0.0.0.0 port 0. An IPv6
    // endpoint is never unset.
    static bool isUnset(const UdpEndpoint& endpoint);

    // operation_canceled of the generic category.
    static boost::system::error_code cancelled();

};

} // namespace stun
} // namespace zarvo
