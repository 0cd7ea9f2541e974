// Endpoint: the copyable address of a peer as the communication layers see it
// (UDP with its arrival channel, TCP, or a websocket connection). Channels and
// connections are held weakly, so an endpoint never keeps them alive.
#pragma once

#include "util/zarvoendpoint_impl.h"

namespace zarvo {

namespace endpoint {

class Websocket : public Base
{
public:
    Websocket(const boost::weak_ptr<WebsocketConnection>& connection,
              const boost::weak_ptr<NetworkChannel>& channel);

    UdpAddress endpointUdp() const override;
    TcpAddress endpointTcp() const override;
    boost::shared_ptr<WebsocketConnection> websocketConnection() const override;
    uint16_t port() const override;
    std::string toString() const override;
    boost::shared_ptr<NetworkChannel> channel() const override;
    bool isEqual(const Base& other) const override;
    std::unique_ptr<Base> copy() const override;
    std::ostream& print(std::ostream& os) const override;
    virtual std::string address() const;

private:
    boost::weak_ptr<WebsocketConnection> connection_;
    boost::weak_ptr<NetworkChannel> channel_;
};

} // namespace endpoint

class Endpoint
{
public:
    Endpoint();
    explicit Endpoint(const endpoint::UdpAddress& address);
    Endpoint(const endpoint::UdpAddress& address, const boost::weak_ptr<NetworkChannel>& channel);
    Endpoint(const boost::weak_ptr<WebsocketConnection>& connection,
             const boost::weak_ptr<NetworkChannel>& channel);
    explicit Endpoint(const endpoint::TcpAddress& address);
    Endpoint(const Endpoint& other);
    // Takes the other's variant without a copy; the other is left empty.
    Endpoint(Endpoint&& other) noexcept;
    // An equal endpoint leaves this one untouched: a UDP address assigned from
    // an endpoint of another channel keeps the current channel.
    Endpoint& operator=(const Endpoint& other);
    virtual ~Endpoint();

    endpoint::UdpAddress endpointUdp() const;
    endpoint::TcpAddress endpointTcp() const;
    uint16_t port() const;
    std::string toString() const;
    boost::shared_ptr<NetworkChannel> channel() const;
    boost::shared_ptr<WebsocketConnection> websocketConnection() const;
    std::unique_ptr<endpoint::Base> copy() const;
    // The held variant, still owned by this endpoint; null when empty.
    const endpoint::Base* base() const;
    bool isEmpty() const;

    // Changes the address of a UDP variant (keeping its channel); an empty
    // endpoint becomes a UDP endpoint without channel; others stay unchanged.
    void setEndpoint(const endpoint::UdpAddress& address);

    static std::ostream& print(std::ostream& os, const Endpoint& endpoint);
    static std::ostream& print_impl(std::ostream& os, const Endpoint& endpoint);

    bool operator==(const Endpoint& other) const;
    // Orders by toString: all websocket endpoints and the empty one are
    // equivalent, and so are a UDP and a TCP endpoint of the same address.
    bool operator<(const Endpoint& other) const;

private:
    std::unique_ptr<endpoint::Base> variant_;
};

std::ostream& operator<<(std::ostream& os, const Endpoint& endpoint);

} // namespace zarvo
