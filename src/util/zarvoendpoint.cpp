/*
 * Endpoint owns at most one address variant and forwards its queries to it, giving a neutral value
 * (zero address, port 0, empty text or null pointer) when it holds none. Copies clone the variant
 * through its virtual copy, so changing the address of one endpoint leaves the other as it was.
 * The websocket variant has no IP address to report, just weak references that are resolved anew
 * at each call.
 */
#include "util/zarvoendpoint.h"

namespace zarvo {

namespace endpoint {

namespace {

const UdpAddress kNoUdpAddress(boost::asio::ip::address_v4::any(), 0);
const TcpAddress kNoTcpAddress(boost::asio::ip::address_v4::any(), 0);

} // namespace

Websocket::Websocket(const boost::weak_ptr<WebsocketConnection>& connection,
                     const boost::weak_ptr<NetworkChannel>& channel)
    : connection_(connection), channel_(channel)
{
}

UdpAddress Websocket::endpointUdp() const { return kNoUdpAddress; }

TcpAddress Websocket::endpointTcp() const { return kNoTcpAddress; }

boost::shared_ptr<WebsocketConnection> Websocket::websocketConnection() const
{
    return connection_.lock();
}

uint16_t Websocket::port() const { return 0; }

std::string Websocket::toString() const { return std::string(); }

boost::shared_ptr<NetworkChannel> Websocket::channel() const { return channel_.lock(); }

// Expired and empty references resolve to null and so count as the same.
bool Websocket::isEqual(const Base& other) const
{
    if (!isSameClass(other))
        return false;
    const auto& ws = static_cast<const Websocket&>(other);
    return ws.connection_.lock() == connection_.lock() && ws.channel_.lock() == channel_.lock();
}

std::unique_ptr<Base> Websocket::copy() const
{
    return std::make_unique<Websocket>(connection_, channel_);
}

std::ostream& Websocket::print(std::ostream& os) const { return os << "websocket: "; }

std::string Websocket::address() const { return std::string(); }

} // namespace endpoint

Endpoint::Endpoint() = default;

Endpoint::Endpoint(const endpoint::UdpAddress& address)
    : variant_(std::make_unique<endpoint::Udp>(address))
{
}

Endpoint::Endpoint(const endpoint::UdpAddress& address,
                   const boost::weak_ptr<NetworkChannel>& channel)
    : variant_(std::make_unique<endpoint::Udp>(address, channel))
{
}

Endpoint::Endpoint(const boost::weak_ptr<WebsocketConnection>& connection,
                   const boost::weak_ptr<NetworkChannel>& channel)
    : variant_(std::make_unique<endpoint::Websocket>(connection, channel))
{
}

Endpoint::Endpoint(const endpoint::TcpAddress& address)
    : variant_(std::make_unique<endpoint::Tcp>(address))
{
}

Endpoint::Endpoint(const Endpoint& other) : variant_(other.copy()) {}

Endpoint::Endpoint(Endpoint&& other) noexcept = default;

Endpoint& Endpoint::operator=(const Endpoint& other)
{
    // Self-assignment ends here as well. There is no move assignment, so an assigned temporary
    // also passes this check and is cloned, not moved, when it differs.
    if (variant_ && other.variant_ && variant_->isEqual(*other.variant_))
        return *this;
    if (!variant_ && !other.variant_)
        return *this;
    // The clone is complete before the old variant is destroyed, so a copy that throws leaves this
    // endpoint intact. An empty source gives null and so empties this one.
    variant_ = other.copy();
    return *this;
}

Endpoint::~Endpoint() = default;

endpoint::UdpAddress Endpoint::endpointUdp() const
{
    return variant_ ? variant_->endpointUdp() : endpoint::kNoUdpAddress;
}

endpoint::TcpAddress Endpoint::endpointTcp() const
{
    return variant_ ? variant_->endpointTcp() : endpoint::kNoTcpAddress;
}

uint16_t Endpoint::port() const { return variant_ ? variant_->port() : 0; }

std::string Endpoint::toString() const { return variant_ ? variant_->toString() : std::string(); }

boost::shared_ptr<NetworkChannel> Endpoint::channel() const
{
    // Null can mean an empty endpoint, a variant without a channel or a channel already gone. A
    // non-null result keeps the channel alive while the caller holds it.
    return variant_ ? variant_->channel() : boost::shared_ptr<NetworkChannel>();
}

boost::shared_ptr<WebsocketConnection> Endpoint::websocketConnection() const
{
    return variant_ ? variant_->websocketConnection() : boost::shared_ptr<WebsocketConnection>();
}

std::unique_ptr<endpoint::Base> Endpoint::copy() const
{
    return variant_ ? variant_->copy() : nullptr;
}

const endpoint::Base* Endpoint::base() const { return variant_.get(); }

bool Endpoint::isEmpty() const { return !variant_; }

void Endpoint::setEndpoint(const endpoint::UdpAddress& address)
{
    // Changing the variant in place is what preserves its channel; a new Udp would start without
    // one.
    if (variant_)
        variant_->setUpdEndpoint(address);
    else
        variant_ = std::make_unique<endpoint::Udp>(address);
}

std::ostream& Endpoint::print(std::ostream& os, const Endpoint& endpoint)
{
    return endpoint.variant_ ? endpoint.variant_->print(os) : os;
}

std::ostream& Endpoint::print_impl(std::ostream& os, const Endpoint& endpoint)
{
    return print(os, endpoint);
}

bool Endpoint::operator==(const Endpoint& other) const
{
    if (!variant_ || !other.variant_)
        return !variant_ && !other.variant_;
    return other.variant_->isEqual(*variant_);
}

bool Endpoint::operator<(const Endpoint& other) const { return toString() < other.toString(); }

std::ostream& operator<<(std::ostream& os, const Endpoint& endpoint)
{
    return Endpoint::print(os, endpoint);
}

} // namespace zarvo
