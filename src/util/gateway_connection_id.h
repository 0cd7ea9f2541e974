// The 20 random bytes that identify a relay connection.
#pragma once

#include "util/buffer.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace zarvo {

class GatewayConnectionId : public Decodeable, public Encodeable
{
public:
    static constexpr size_t idLength = 20;

    GatewayConnectionId() = default;

    // Reads 20 bytes and appends them to the id.
    bool decode(const IBuffer& in) override;
    // Writes the id's bytes, or nothing.
    bool encode(OBuffer& out) const override;

    // Replaces the id with 20 fresh random bytes.
    void generateId();
    const std::vector<uint8_t>& id() const { return id_; }
    // Upper-case hexadecimal, two digits a byte.
    std::string toString() const;

    bool operator==(const GatewayConnectionId& other) const { return id_ == other.id_; }
    bool operator!=(const GatewayConnectionId& other) const { return id_ != other.id_; }

private:
    std::vector<uint8_t> id_;
};

// "GatewayConnectionId " followed by a hexadecimal dump of the bytes.
std::ostream& operator<<(std::ostream& os, const GatewayConnectionId& id);

} // namespace zarvo
