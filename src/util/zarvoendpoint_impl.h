// The address variants behind an Endpoint: a UDP address with the channel it
// arrived on, and a TCP address. The websocket variant lives with Endpoint.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

// Declared outside zarvo on purpose of lookup: inside the namespace the same line would name a
// different type. A declaration is enough here, as the class is held and returned through smart
// pointers.
class NetworkChannel;

namespace zarvo {

class WebsocketConnection;

namespace endpoint {

using UdpAddress = boost::asio::ip::udp::endpoint;
using TcpAddress = boost::asio::ip::tcp::endpoint;

// The interface through which Endpoint handles a variant without knowing its kind. A new variant
// must supply the pure virtual methods, and should override isEqual too, since the default makes
// it unequal even to its own copy.
class Base
{
public:
    // Virtual because Endpoint deletes its variant through a Base pointer.
    virtual ~Base() = default;

    virtual UdpAddress endpointUdp() const = 0;
    virtual TcpAddress endpointTcp() const = 0;
    // No variant has a websocket address of its own; always empty.
    virtual std::string endpointWs() const;
    virtual boost::shared_ptr<WebsocketConnection> websocketConnection() const;
    virtual uint16_t port() const = 0;
    virtual std::string toString() const = 0;
    virtual boost::shared_ptr<NetworkChannel> channel() const;
    virtual bool isEqual(const Base& other) const;
    // The caller owns the result, which must have the same dynamic class as the source, or isEqual
    // would tell a copy from its original.
    virtual std::unique_ptr<Base> copy() const = 0;
    virtual void setUpdEndpoint(const UdpAddress& address);
    virtual std::ostream& print(std::ostream& os) const = 0;

    bool isSameClass(const Base& other) const;
};

class Udp : public Base
{
public:
    // Without a channel argument the reference is empty, and channel() returns null just as it
    // does for an expired one.
    explicit Udp(const UdpAddress& address,
                 const boost::weak_ptr<NetworkChannel>& channel = boost::weak_ptr<NetworkChannel>());

    UdpAddress endpointUdp() const override;
    TcpAddress endpointTcp() const override;
    uint16_t port() const override;
    std::string toString() const override;
    boost::shared_ptr<NetworkChannel> channel() const override;
    bool isEqual(const Base& other) const override;
    std::unique_ptr<Base> copy() const override;
    void setUpdEndpoint(const UdpAddress& address) override;
    std::ostream& print(std::ostream& os) const override;

private:
    UdpAddress address_;
    boost::weak_ptr<NetworkChannel> channel_;
};

// Has no channel and ignores setUpdEndpoint, so its address changes only by replacing the whole
// variant.
class Tcp : public Base
{
public:
    explicit Tcp(const TcpAddress& address);

    UdpAddress endpointUdp() const override;
    TcpAddress endpointTcp() const override;
    uint16_t port() const override;
    std::string toString() const override;
    bool isEqual(const Base& other) const override;
    std::unique_ptr<Base> copy() const override;
    std::ostream& print(std::ostream& os) const override;

private:
    TcpAddress address_;
};

} // namespace endpoint
} // namespace zarvo
