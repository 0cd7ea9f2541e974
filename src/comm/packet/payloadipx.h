// The address payloads: a peer's private and global endpoints (IPX), one
// endpoint (EP), and the relay offers over TCP (GW) and websocket (GWWS).
#pragma once

#include "comm/packet/payload.h"
#include "util/gateway_connection_id.h"
#include "util/ipxdata.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>
#include <vector>

namespace zarvo {

class PayloadIPX : public Payload
{
public:
    PayloadIPX(const IPXdata& data, const uint8_t* extra, size_t count);
    explicit PayloadIPX(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    // The extra bytes are handed out only when both extra and count are given.
    bool getIPX(IPXdata* data, const uint8_t** extra, size_t* count) const override;
    std::ostream& print(std::ostream& os) const override;

private:
    IPXdata data_;
    std::vector<uint8_t> extra_;
};

class PayloadEP : public Payload
{
public:
    explicit PayloadEP(const boost::asio::ip::tcp::endpoint& endpoint);
    explicit PayloadEP(const boost::asio::ip::udp::endpoint& endpoint);
    explicit PayloadEP(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    bool getEP(boost::asio::ip::tcp::endpoint* endpoint) const override;
    bool getEP(boost::asio::ip::udp::endpoint* endpoint) const override;
    std::ostream& print(std::ostream& os) const override;

protected:
    PayloadEP(type_t type, uint8_t flags, size_t length,
              const boost::asio::ip::tcp::endpoint& endpoint);
    // Head, IPv4 address and port.
    bool encodeEndpoint(OBuffer& out) const;

    boost::asio::ip::tcp::endpoint endpoint_;
};

class PayloadGW : public PayloadEP
{
public:
    PayloadGW(const boost::asio::ip::tcp::endpoint& endpoint, uint32_t nsi,
              const GatewayConnectionId& id);
    explicit PayloadGW(const boost::asio::ip::tcp::endpoint& endpoint);
    // The id is optional on the wire.
    explicit PayloadGW(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    // The endpoint always; nsi and id only when their pointers are given.
    bool getGW(boost::asio::ip::tcp::endpoint* endpoint, uint32_t* nsi,
               GatewayConnectionId* id) const override;
    std::ostream& print(std::ostream& os) const override;

private:
    uint32_t nsi_ = 0;
    GatewayConnectionId id_;
};

class PayloadGWWS : public Payload
{
public:
    PayloadGWWS(const std::string& url, uint32_t nsi, const GatewayConnectionId& id);
    // The id must be complete.
    explicit PayloadGWWS(const IBuffer& body);

    // The url always; nsi and id only when their pointers are given.
    bool getGWWS(std::string* url, uint32_t* nsi, GatewayConnectionId* id) const;

    bool encode(OBuffer& out) const override;
    std::ostream& print(std::ostream& os) const override;

private:
    std::string url_;
    uint32_t nsi_ = 0;
    GatewayConnectionId id_;
};

} // namespace zarvo
