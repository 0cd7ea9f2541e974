// The PUSH and PUSH_DATA payloads: the head and the data of a push notification.
#pragma once

#include "comm/packet/payload.h"

#include <vector>

namespace zarvo {

class PayloadPush : public Payload
{
public:
    // The body's flags byte: 0x10 or 0x20 by the first boolean, 0x40 and 0x80
    // by the second and third.
    PayloadPush(uint32_t sequenceNumber, uint16_t pnsId, bool first, bool second, bool third);
    explicit PayloadPush(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    bool getSeq(uint32_t& seq) const override;
    // Whether any bit of mask is set in the body's flags byte.
    bool getFlag(bool& value, uint8_t mask) const override;
    bool getPnsId(uint16_t& id) const override;
    std::ostream& print(std::ostream& os) const override;

private:
    static uint8_t pushFlags(bool first, bool second, bool third);

    uint32_t sequenceNumber_ = 0;
    uint16_t pnsId_ = 0;
    uint8_t pushFlags_ = 0;
};

class PayloadPushData : public Payload
{
public:
    PayloadPushData(uint8_t purpose, uint8_t dataType, std::vector<uint8_t> data);
    // Never fails: missing bytes leave purpose and data type 0.
    explicit PayloadPushData(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    bool getPurpose(uint8_t& purpose) const override;
    bool getDataType(uint8_t& dataType) const override;
    // Printable ASCII as it is, every other byte escaped as \xNN: the data
    // comes from a peer and must not reach a terminal or log file raw.
    std::ostream& print(std::ostream& os) const override;
    // Replaces data with the carried bytes.
    virtual bool getData(std::vector<uint8_t>& data, size_t& n) const;

private:
    uint8_t purpose_ = 0;
    uint8_t dataType_ = 0;
    std::vector<uint8_t> data_;
};

} // namespace zarvo
