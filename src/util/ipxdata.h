// A peer's private and global UDP endpoints with a flags byte that carries its
// NAT type (low four bits), asynchronous connect (0x20) and no rendezvous (0x80).
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <json/value.h>

#include <cstdint>
#include <ostream>

namespace zarvo {

class IPXdata
{
public:
    using Endpoint = boost::asio::ip::udp::endpoint;

    static constexpr uint8_t natTypeMask = 0x0F;
    static constexpr uint8_t asyncFlag = 0x20;
    static constexpr uint8_t noRendezvousFlag = 0x80;

    IPXdata();
    IPXdata(const Endpoint& privateEndpoint, const Endpoint& globalEndpoint, uint8_t flags);

    const Endpoint& Private() const { return private_; }
    const Endpoint& Global() const { return global_; }
    // The whole flags byte, flag bits included.
    uint8_t typeNAT() const { return flags_; }
    // Replaces the whole flags byte.
    void setType(uint8_t flags) { flags_ = flags; }
    void setAsync() { flags_ |= asyncFlag; }
    void setNoRendezvous() { flags_ |= noRendezvousFlag; }
    void updateGlobalEndpoint(const Endpoint& endpoint) { global_ = endpoint; }

    // The name of the NAT type in the low four bits.
    const char* natTypeAsString() const;
    // {"private": {"addr", "port"}, "global": {"addr", "port"}}; the flags are left out.
    Json::Value toJson() const;

private:
    Endpoint private_;
    Endpoint global_;
    uint8_t flags_;
};

// "private/global: <private>/<global>/<NAT type>[ no-rendez-vous][ cp-async]"
std::ostream& operator<<(std::ostream& os, const IPXdata& data);

} // namespace zarvo
