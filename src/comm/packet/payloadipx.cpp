/*
 * Encodes, decodes and prints the payloads that carry IPv4 endpoints or a gateway url.
 * Constructors from values work out the total length up front and mark the payload ENCODABLE;
 * constructors from a body read the fields in wire order and set DECODED once the required ones
 * are in. Each encode writes the head and then the fields in that same order, so a change on one
 * side needs the same change on the other and in the length. The getters return true without
 * looking at state_, so a caller has to check for a failed decode itself.
 */
#include "comm/packet/payloadipx.h"

#include "base/log.h"
#include "comm/packet/decode_log_scope.h"
#include "util/ip_converter.h"

ZARVO_LOG_MODULE(PROTOCOL);

namespace zarvo {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// Two endpoints of 6 bytes each and the flags byte: 6 + 6 + 1 = 13.
const size_t ipxFixedBody = 13;
const size_t endpointBody = 6;
const size_t nsiLength = 4;

// 0 when the address has no IPv4 form.
uint32_t ipv4Value(const address& addr)
{
    boost::optional<address_v4> v4 = IpConverter::convertToIpV4(addr);
    return v4 ? v4->to_uint() : 0;
}

// Reads four bytes of address, then two of port. If the address can't be read, the port keeps its
// old value.
bool readEndpoint(const IBuffer& body, uint32_t& addr, uint16_t& port)
{
    return body.read(addr) && body.read(port);
}

} // namespace

// The count enters the length only when extra is given, just as extra_ stays empty without it.
// With a null extra and a count of 5 the length is headLength + 13.
PayloadIPX::PayloadIPX(const IPXdata& data, const uint8_t* extra, size_t count)
    : Payload(IPX, 0, headLength + ipxFixedBody + (extra ? count : 0), ENCODABLE), data_(data)
{
    if (extra && count > 0)
        extra_.assign(extra, extra + count);
}

PayloadIPX::PayloadIPX(const IBuffer& body)
{
    // The fields go into locals first: data_ is replaced only after the whole fixed part was read,
    // so a short body leaves it at its default.
    uint32_t privateAddr = 0, globalAddr = 0;
    uint16_t privatePort = 0, globalPort = 0;
    uint8_t flags = 0;
    if (!(readEndpoint(body, privateAddr, privatePort) &&
          readEndpoint(body, globalAddr, globalPort) && body.read(flags))) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read IPX";
        return;
    }
    // Whatever is left of the body is the extra data. The result isn't checked, so a body that
    // ends right after the flags still becomes DECODED.
    body.read(extra_, body.free());
    data_ = IPXdata(udp::endpoint(address_v4(privateAddr), privatePort),
                    udp::endpoint(address_v4(globalAddr), globalPort), flags);
    state_ = DECODED;
}

bool PayloadIPX::encode(OBuffer& out) const
{
    // Taken before the head is written, so that rollBack knows where this payload began when a
    // later write fails.
    const uint8_t* start = out.getPos();
    if (encodeHeader(out) && out.write(ipv4Value(data_.Private().address())) &&
        out.write(data_.Private().port()) && out.write(ipv4Value(data_.Global().address())) &&
        out.write(data_.Global().port()) && out.write(data_.typeNAT()) && out.write(extra_))
        return true;
    return rollBack(out, start);
}

bool PayloadIPX::getIPX(IPXdata* data, const uint8_t** extra, size_t* count) const
{
    if (data)
        *data = data_;
    // The pointer leads into extra_ and is not a copy, so it must not be used after this payload
    // is gone. Without extra bytes it is null and the count is 0.
    if (extra && count) {
        *extra = extra_.empty() ? nullptr : extra_.data();
        *count = extra_.size();
    }
    return true;
}

std::ostream& PayloadIPX::print(std::ostream& os) const
{
    printHeader(os, "IPX");
    os << "IP's         : " << data_;
    if (extra_.empty())
        return os << "\n";
    printDataExtract(os, ", extra(", extra_.data(), extra_.size(),
                     ZARVO_LOG_HANDLE.enabledRecord(LogMask::verb1) != nullptr,
                     ZARVO_LOG_HANDLE.enabledRecord(LogMask::verb2) != nullptr);
    return os;
}

PayloadEP::PayloadEP(const tcp::endpoint& endpoint)
    : PayloadEP(EP, optionalFlag, headLength + endpointBody, endpoint)
{
}

// The endpoint is kept as a TCP one whatever it came from; only address and port go on the wire,
// and the UDP getEP turns it back.
PayloadEP::PayloadEP(const udp::endpoint& endpoint)
    : PayloadEP(tcp::endpoint(endpoint.address(), endpoint.port()))
{
}

// The length must cover everything the final class encodes, not just the endpoint: PayloadGW adds
// 4 bytes for the nsi and the size of its id.
PayloadEP::PayloadEP(type_t type, uint8_t flags, size_t length, const tcp::endpoint& endpoint)
    : Payload(type, flags, length, ENCODABLE), endpoint_(endpoint)
{
}

PayloadEP::PayloadEP(const IBuffer& body)
{
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!readEndpoint(body, addr, port)) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read EP";
        return;
    }
    endpoint_ = tcp::endpoint(address_v4(addr), port);
    state_ = DECODED;
}

bool PayloadEP::encodeEndpoint(OBuffer& out) const
{
    boost::optional<address_v4> v4 = IpConverter::convertToIpV4(endpoint_.address());
    // A failed conversion is only logged. The address then goes out as 0 with the real port, and
    // encoding can still succeed.
    if (!v4)
        ZLOG_WARN << "Cannot convert address " << endpoint_ << " to an 32bit ipv4 address";
    const uint8_t* start = out.getPos();
    if (encodeHeader(out) && out.write(uint32_t(v4 ? v4->to_uint() : 0)) &&
        out.write(endpoint_.port()))
        return true;
    return rollBack(out, start);
}

bool PayloadEP::encode(OBuffer& out) const { return encodeEndpoint(out); }

bool PayloadEP::getEP(tcp::endpoint* endpoint) const
{
    if (endpoint)
        *endpoint = endpoint_;
    return true;
}

bool PayloadEP::getEP(udp::endpoint* endpoint) const
{
    if (endpoint)
        *endpoint = udp::endpoint(endpoint_.address(), endpoint_.port());
    return true;
}

std::ostream& PayloadEP::print(std::ostream& os) const
{
    printHeader(os, "EP");
    return os << "endpoint     : " << endpoint_ << "\n";
}

PayloadGW::PayloadGW(const tcp::endpoint& endpoint, uint32_t nsi, const GatewayConnectionId& id)
    : PayloadEP(GW, 0, headLength + endpointBody + nsiLength + id.id().size(), endpoint),
      nsi_(nsi), id_(id)
{
}

PayloadGW::PayloadGW(const tcp::endpoint& endpoint)
    : PayloadGW(endpoint, 0, GatewayConnectionId())
{
}

// The base constructor has already taken the 6 endpoint bytes from the same body, so reading goes
// on at the nsi.
PayloadGW::PayloadGW(const IBuffer& body) : PayloadEP(body)
{
    if (state_ != DECODED)
        return;
    // The base has set DECODED for the endpoint alone. Without this step back, a body that ends
    // before the nsi would pass as decoded.
    state_ = DECODE_ERROR;
    if (!body.read(nsi_)) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read GW";
        return;
    }
    // With fewer than idLength bytes left, id_ keeps its default and the payload still counts as
    // decoded.
    if (body.free() >= GatewayConnectionId::idLength)
        id_.decode(body);
    state_ = DECODED;
}

bool PayloadGW::encode(OBuffer& out) const
{
    // The same position encodeEndpoint starts from. If that call fails it has rolled back already,
    // and the rollBack below repeats it with the same start.
    const uint8_t* start = out.getPos();
    if (encodeEndpoint(out) && out.write(nsi_) && out.write(id_))
        return true;
    return rollBack(out, start);
}

bool PayloadGW::getGW(tcp::endpoint* endpoint, uint32_t* nsi, GatewayConnectionId* id) const
{
    getEP(endpoint);
    if (nsi)
        *nsi = nsi_;
    if (id)
        *id = id_;
    return true;
}

std::ostream& PayloadGW::print(std::ostream& os) const
{
    printHeader(os, "GW");
    return os << "gateway      : " << endpoint_ << "  nsi: " << nsi_ << " (" << id_ << ")\n";
}

// The 2 stands for the length written along with the url. A url of 20 characters makes 2 + 20 + 4
// = 26 body bytes before the id.
PayloadGWWS::PayloadGWWS(const std::string& url, uint32_t nsi, const GatewayConnectionId& id)
    : Payload(GWWS, optionalFlag, headLength + 2 + url.size() + nsiLength + id.id().size(),
              ENCODABLE),
      url_(url), nsi_(nsi), id_(id)
{
}

PayloadGWWS::PayloadGWWS(const IBuffer& body)
{
    // The fields are read straight into the members, so after a failure the url or nsi may already
    // be filled in; only state_ tells whether the payload is complete.
    if (!body.readStringWithLength(url_)) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read url";
        return;
    }
    if (!body.read(nsi_)) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read GW";
        return;
    }
    if (!id_.decode(body)) {
        ZLOG_DECODE_AT(LogMask::user1) << "Can't read GW id";
        return;
    }
    ZLOG_TRACE << "url: " << url_;
    ZLOG_TRACE << " nsi: " << nsi_;
    ZLOG_TRACE << " gwId: " << id_;
    ZLOG_TRACE << "url: " << url_ << " nsi: " << nsi_ << " gwId: " << id_;
    state_ = DECODED;
}

bool PayloadGWWS::getGWWS(std::string* url, uint32_t* nsi, GatewayConnectionId* id) const
{
    if (url)
        *url = url_;
    if (nsi)
        *nsi = nsi_;
    if (id)
        *id = id_;
    return true;
}

bool PayloadGWWS::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    if (encodeHeader(out) && out.writeStringWithLength(url_) && out.write(nsi_) && out.write(id_))
        return true;
    return rollBack(out, start);
}

std::ostream& PayloadGWWS::print(std::ostream& os) const
{
    return os << "Payload GW WS url: " << url_ << " nsi: " << nsi_ << " gwID " << id_;
}

} // namespace zarvo
