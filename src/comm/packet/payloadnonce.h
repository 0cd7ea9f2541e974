// The byte-string payloads: a nonce, a random value or a key id (NONCE,
// RANDOM, KEY_ID), and the same preceded by a 32-bit id, notification code
// or piggyback id (NONCE_ID, NOTIFY, PIGGY).
#pragma once

#include "comm/packet/payload.h"

#include <boost/optional.hpp>

#include <vector>

namespace zarvo {

class PayloadNonce : public Payload
{
public:
    // Empty when n is 0 or bytes is null.
    PayloadNonce(size_t n, const uint8_t* bytes);
    // Every byte of the body is the string.
    explicit PayloadNonce(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    bool getNonce(size_t* n, const uint8_t** bytes) const override;
    std::ostream& print(std::ostream& os) const override;
    // Always present; empty when the string is.
    virtual operator boost::optional<std::vector<uint8_t>>() const;

protected:
    PayloadNonce(type_t type, size_t fixedFields, size_t n, const uint8_t* bytes);
    // For the kinds that read fields in front of the string.
    PayloadNonce() = default;
    void readString(const IBuffer& body);
    // The string as the getters hand it out: null when empty.
    const uint8_t* stringBytes() const { return bytes_.empty() ? nullptr : bytes_.data(); }
    // "none" and a line end, or the dump.
    void printString(std::ostream& os) const;

    std::vector<uint8_t> bytes_;
};

class PayloadRandom : public PayloadNonce
{
public:
    PayloadRandom(size_t n, const uint8_t* bytes);
    explicit PayloadRandom(const IBuffer& body) : PayloadNonce(body) {}
};

class PayloadKeyId : public PayloadNonce
{
public:
    PayloadKeyId(size_t n, const uint8_t* bytes);
    explicit PayloadKeyId(const IBuffer& body) : PayloadNonce(body) {}
};

class PayloadNonceId : public PayloadNonce
{
public:
    PayloadNonceId(uint32_t id, size_t n, const uint8_t* bytes);
    // A body shorter than the id fails without a log line.
    explicit PayloadNonceId(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    bool getNonceId(uint32_t* id, size_t* n, const uint8_t** bytes) const override;
    std::ostream& print(std::ostream& os) const override;

protected:
    PayloadNonceId(type_t type, uint32_t id, size_t n, const uint8_t* bytes);

    uint32_t id_ = 0;
};

class PayloadNotify : public PayloadNonceId
{
public:
    enum : uint32_t {
        ATTACH_OK = 1,
        ATTACH_CLOSE = 2,
        MICRO_ACK = 3,
        MICRO_CLOSED = 4,
        MICRO_NO_ANSWER = 5,
        ERROR = 0x8000,
        ERROR_UNKNOWN_SERVER = 0x8001,
        ERROR_SP_CERTIFICATE = 0x8002,
        ERROR_CP_CERTIFICATE = 0x8003,
        ERROR_CP_ACCESS = 0x8004,
        ERROR_PROTOCOL_VERSION = 0x8005,
        ERROR_BAD_CERT_ID = 0x8006,
        ERROR_UNKNOWN_MICRO = 0x8007,
        ERROR_ENCR_MISMATCH = 0x8008,
        ERROR_BUSY_MICRO = 0x8009,
        ERROR_MICRO_REQ_ERR = 0x800A,
        ERROR_MICRO_REATTACHING = 0x800B,
        ERROR_MICRO_SELF_SIGNED = 0x800C,
        ERROR_CP_ACCESS_BS = 0x800D
    };

    PayloadNotify(uint32_t code, size_t n, const uint8_t* bytes);
    explicit PayloadNotify(const IBuffer& body) : PayloadNonceId(body) {}

    bool getNotification(uint32_t* code, size_t* n, const uint8_t** bytes) const override;
    std::ostream& print(std::ostream& os) const override;

    // The code's name; nothing for a code outside the table.
    static const char* codeName(uint32_t code);

protected:
    PayloadNotify(type_t type, uint32_t code, size_t n, const uint8_t* bytes);
};

class PayloadPiggy : public PayloadNotify
{
public:
    PayloadPiggy(uint32_t id, size_t n, const uint8_t* bytes);
    explicit PayloadPiggy(const IBuffer& body) : PayloadNotify(body) {}

    bool getPiggyback(uint32_t* id, size_t* n, const uint8_t** bytes) const override;
    std::ostream& print(std::ostream& os) const override;
};

} // namespace zarvo
