// The capability set two peers exchange while a connection is set up: a set
// type, 32 capability bits, the mask of bits that carry a value, and the
// crypto codes the peer can use.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace zarvo {

class PeerCapability
{
public:
    // Index 0 to 31 of one capability; every operation takes it modulo 32.
    typedef uint32_t Capability_t;
    enum : Capability_t {
        DIRECT = 0,
        FALLBACK = 1,
        NO_ENCRYPTION = 2,
        MICRO_DEVICE = 3,
        DIRECT_UDP = 4,
        TAGS = 5,
        FRAMING_CONNECT = 6,
        PROXY = 7,
        ASYNC = 8,
        FALLBACK_MICRO = 9,
        CLIENT_MICRO = 10,
        FINGERPRINT = 11
    };

    // The peer-to-peer encryption a client asks for; 1 and 2 ask for a data
    // phase without encryption.
    typedef uint32_t p2pEncryption_t;
    enum : p2pEncryption_t {
        P2P_ENCRYPTED = 0,
        P2P_UNENCRYPTED_DOMAIN = 1,
        P2P_UNENCRYPTED = 2
    };

    PeerCapability() = default;

    void set(uint8_t type, uint32_t bits, uint32_t mask);
    void setCapability(Capability_t index, bool on);
    // The bit keeps its value but no longer counts.
    void unsetCapability(Capability_t index);
    // False, with value untouched, when the index has no value.
    bool getCapability(uint32_t index, bool& value) const;
    bool hasCapability(uint32_t index) const;
    void addEncryptionCode(uint16_t code);
    bool hasEncryptionCode(uint16_t code) const;
    // Every index the other set defines takes its value; its new codes are appended.
    void update(const PeerCapability& other);
    std::ostream& print(std::ostream& os) const;

    uint8_t type() const { return type_; }
    uint32_t bits() const { return bits_; }
    uint32_t mask() const { return mask_; }
    const std::vector<uint16_t>& encryptionCodes() const { return codes_; }

private:
    static uint32_t bitOf(uint32_t index) { return 1u << (index % 32); }

    uint8_t type_ = 0;
    uint32_t bits_ = 0;
    uint32_t mask_ = 0;
    std::vector<uint16_t> codes_;
};

} // namespace zarvo
