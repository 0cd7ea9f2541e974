/*
 * The UDP and TCP variants each store one address and build the other protocol's form on request
 * from the same IP address and port. The Base defaults stand for what a variant lacks: null
 * references, an ignored address change and equality with nothing, not even itself.
 */
#include "util/zarvoendpoint_impl.h"

#include "util/printed_text.h"

#include <typeinfo>

namespace zarvo {
namespace endpoint {

std::string Base::endpointWs() const { return std::string(); }

boost::shared_ptr<WebsocketConnection> Base::websocketConnection() const
{
    return boost::shared_ptr<WebsocketConnection>();
}

boost::shared_ptr<NetworkChannel> Base::channel() const
{
    return boost::shared_ptr<NetworkChannel>();
}

bool Base::isEqual(const Base&) const { return false; }

// A variant that does not override this drops the new address silently; the caller gets no sign of
// it.
void Base::setUpdEndpoint(const UdpAddress&) {}

// typeid gives the dynamic type through the reference, and the match must be exact: a class
// derived from Udp would not match Udp. The isEqual overrides test this before their static_cast,
// which is valid only because of it.
bool Base::isSameClass(const Base& other) const { return typeid(*this) == typeid(other); }

Udp::Udp(const UdpAddress& address, const boost::weak_ptr<NetworkChannel>& channel)
    : address_(address), channel_(channel)
{
}

UdpAddress Udp::endpointUdp() const { return address_; }

TcpAddress Udp::endpointTcp() const { return TcpAddress(address_.address(), address_.port()); }

uint16_t Udp::port() const { return address_.port(); }

std::string Udp::toString() const { return printedText(address_); }

boost::shared_ptr<NetworkChannel> Udp::channel() const { return channel_.lock(); }

bool Udp::isEqual(const Base& other) const
{
    // The channel takes no part: the same address and port reached over two channels compare
    // equal.
    return isSameClass(other) && static_cast<const Udp&>(other).address_ == address_;
}

std::unique_ptr<Base> Udp::copy() const { return std::make_unique<Udp>(address_, channel_); }

void Udp::setUpdEndpoint(const UdpAddress& address) { address_ = address; }

std::ostream& Udp::print(std::ostream& os) const { return os << "Udp:" << address_; }

Tcp::Tcp(const TcpAddress& address) : address_(address) {}

UdpAddress Tcp::endpointUdp() const { return UdpAddress(address_.address(), address_.port()); }

TcpAddress Tcp::endpointTcp() const { return address_; }

uint16_t Tcp::port() const { return address_.port(); }

std::string Tcp::toString() const { return printedText(address_); }

bool Tcp::isEqual(const Base& other) const
{
    return isSameClass(other) && static_cast<const Tcp&>(other).address_ == address_;
}

std::unique_ptr<Base> Tcp::copy() const { return std::make_unique<Tcp>(address_); }

std::ostream& Tcp::print(std::ostream& os) const { return os << "Tcp:" << address_; }

} // namespace endpoint
} // namespace zarvo
