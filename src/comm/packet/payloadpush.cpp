/*
 * Encodes, decodes and prints the two push payloads: PUSH with a fixed body of number, id and
 * flags, and PUSH_DATA with two single bytes followed by data of any length. Decoding PUSH needs
 * all its fields, while PUSH_DATA accepts any body. The getters return true whatever state_ says.
 */
#include "comm/packet/payloadpush.h"

namespace zarvo {

namespace {

// Four bytes of sequence number, two of pnsId and one of flags: 4 + 2 + 1 = 7.
const size_t pushLength = Payload::headLength + 7;
const size_t pushDataFixedLength = Payload::headLength + 2;

// The bytes 0x48 0x69 0x0A come out as Hi\x0a. A backslash is printable and stays single, so the
// output is for reading and can't be turned back reliably.
void printEscaped(std::ostream& os, const std::vector<uint8_t>& bytes)
{
    static const char hexDigits[] = "0123456789abcdef";
    for (uint8_t byte : bytes) {
        if (byte >= 0x20 && byte <= 0x7E)
            os << static_cast<char>(byte);
        else
            os << "\\x" << hexDigits[byte >> 4] << hexDigits[byte & 0x0F];
    }
}

} // namespace

PayloadPush::PayloadPush(uint32_t sequenceNumber, uint16_t pnsId, bool first, bool second,
                         bool third)
    : Payload(PUSH, 0, pushLength, ENCODABLE),
      sequenceNumber_(sequenceNumber),
      pnsId_(pnsId),
      pushFlags_(pushFlags(first, second, third))
{
}

PayloadPush::PayloadPush(const IBuffer& body)
{
    if (body.read(sequenceNumber_) && body.read(pnsId_) && body.read(pushFlags_))
        state_ = DECODED;
}

uint8_t PayloadPush::pushFlags(bool first, bool second, bool third)
{
    // Exactly one of 0x10 and 0x20 is set. For example true, false, true gives 0x10 | 0x80 = 0x90,
    // and false, true, false gives 0x60.
    uint8_t flags = first ? 0x10 : 0x20;
    if (second)
        flags |= 0x40;
    if (third)
        flags |= 0x80;
    return flags;
}

bool PayloadPush::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    if (encodeHeader(out) && out.write(sequenceNumber_) && out.write(pnsId_) &&
        out.write(pushFlags_))
        return true;
    return rollBack(out, start);
}

bool PayloadPush::getSeq(uint32_t& seq) const
{
    seq = sequenceNumber_;
    return true;
}

bool PayloadPush::getFlag(bool& value, uint8_t mask) const
{
    value = (pushFlags_ & mask) != 0;
    return true;
}

bool PayloadPush::getPnsId(uint16_t& id) const
{
    id = pnsId_;
    return true;
}

std::ostream& PayloadPush::print(std::ostream& os) const
{
    printHeader(os, "Push");
    return os << "Sequence number: " << sequenceNumber_ << ", pnsId: " << pnsId_ << "\n";
}

// The base is initialized before data_, so data.size() is read before the vector is moved from.
PayloadPushData::PayloadPushData(uint8_t purpose, uint8_t dataType, std::vector<uint8_t> data)
    : Payload(PUSH_DATA, 0, pushDataFixedLength + data.size(), ENCODABLE),
      purpose_(purpose),
      dataType_(dataType),
      data_(std::move(data))
{
}

PayloadPushData::PayloadPushData(const IBuffer& body)
{
    body.read(purpose_);
    body.read(dataType_);
    body.read(data_, body.free());
    // Set whatever the reads returned, so DECODED is no proof here that purpose and data type were
    // on the wire.
    state_ = DECODED;
}

bool PayloadPushData::encode(OBuffer& out) const
{
    const uint8_t* start = out.getPos();
    if (encodeHeader(out) && out.write(purpose_) && out.write(dataType_) && out.write(data_))
        return true;
    return rollBack(out, start);
}

bool PayloadPushData::getPurpose(uint8_t& purpose) const
{
    purpose = purpose_;
    return true;
}

bool PayloadPushData::getDataType(uint8_t& dataType) const
{
    dataType = dataType_;
    return true;
}

std::ostream& PayloadPushData::print(std::ostream& os) const
{
    printHeader(os, "PUSH_DATA");
    // Without the casts a uint8_t would be streamed as a character, not as a number.
    os << "Purpose: " << unsigned(purpose_) << ", data type: " << unsigned(dataType_)
       << ", data:\n";
    printEscaped(os, data_);
    return os;
}

bool PayloadPushData::getData(std::vector<uint8_t>& data, size_t& n) const
{
    data = data_;
    n = data_.size();
    return true;
}

} // namespace zarvo
