// One protocol packet: its header, its ordered payloads and the bytes it was
// received as or encoded into. A value object used by one thread at a time.
#pragma once

#include "comm/packet/header.h"
#include "comm/packet/nsi.h"
#include "comm/packet/payload.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"
#include "util/object_tracker.h"
#include "util/shared_bytes.h"
#include "util/zarvoendpoint.h"

#include <boost/shared_ptr.hpp>
#include <gsl/span>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>

namespace zarvo {

class KeyedHash;

class Packet
{
public:
    enum state_t : int { ENCODABLE = 0, ENCODED = 1, DECODED = 2, DECODE_ERROR = 3 };

    // For sending: version 2, sequence 0, tag 0, the whole NSI.
    Packet(Header::type_t type, const NSI& nsi);
    // For sending; a U_INVITE with a controller part carries it on the wire.
    Packet(uint8_t version, Header::type_t type, const NSI& nsi, uint16_t sequence, uint16_t tag);
    // The first packet of an exchange, when only the sender's own part is
    // known: sp of SP_ATTACH, cp of CP_REQ_SP and PROBE. A zero part or any
    // other type is a programming fault that ends the process.
    Packet(uint8_t version, Header::type_t type, uint32_t ownPart);
    // Responses of the answering side: the request's header with the given
    // version, the response flag and the device's part (sp) or the
    // controller's part (co) where the type needs it.
    Packet(uint8_t version, const Packet& request, uint32_t spPart);
    Packet(uint8_t version, const Packet& request, uint64_t coPart);

    // From received bytes: copies them once and decodes the header only. The
    // payloads read later share that copy.
    Packet(gsl::span<const uint8_t> bytes, Endpoint from);
    Packet(const Buffer& bytes, Endpoint from);
    static std::shared_ptr<Packet> create(gsl::span<const uint8_t> bytes);
    // A received packet ready to be sent on unchanged.
    static std::shared_ptr<Packet> createOutputPacketFromInputPacket(const Packet& received);

    virtual ~Packet();
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // False for an empty pointer or after a VERIFY payload; keeps the total length.
    bool insertPayload(std::shared_ptr<Payload> payload);
    // The index-th payload of the type, searching inside CRYPTO payloads.
    std::shared_ptr<Payload> getPayload(Payload::type_t type, std::shared_ptr<Payload>& container,
                                        int index = 0) const;
    bool hasVerify() const;
    size_t countPayloads() const { return payloads_.size(); }
    Payloads& payloads() { return payloads_; }
    const Payloads& payloads() const { return payloads_; }

    // Parses the payload chain of a received packet; true whenever it could
    // start (state DECODED, bytes held), whatever the payloads' states.
    bool readPayloads();
    bool readPayloads(const boost::shared_ptr<CryptoContext>& context);

    // Writes header and payloads at the writer's position; on false the
    // writer is back where it was.
    bool encode(OBuffer& out);
    // Into a new output buffer of exactly the packet's size; true at once when encoded.
    bool encode();
    std::shared_ptr<OBufferOwner> getEncodedBuffer();
    const std::shared_ptr<OBufferOwner>& getOBuffer() const { return out_; }
    // Fills the bytes reserved by the last (VERIFY) payload with the hash's value.
    bool insertVerification(const KeyedHash& hash);
    // Checks the data-phase tag over all received bytes.
    bool verifySharedIntegrity(const boost::shared_ptr<CryptoContext>& context) const;

    const Header& header() const { return header_; }
    const NSI& nsi() const { return header_.nsi(); }
    uint32_t nsiCP() const { return header_.nsi().cp; }
    uint32_t nsiSP() const { return header_.nsi().sp; }
    uint64_t nsiCO() const { return header_.nsi().co; }
    Header::type_t type() const { return header_.type(); }
    uint8_t version() const { return header_.version(); }
    uint16_t sequence() const { return header_.sequence(); }
    uint16_t tag() const { return header_.tag(); }
    uint16_t lengthFromHeader() const { return header_.length(); }
    size_t length() const;
    uint8_t getHeaderRetrans() const { return header_.getRetrans(); }
    void setHeaderRetrans(uint8_t n) { header_.setRetrans(n); }
    bool isResponse() const { return (header_.flags() & Header::responseFlag) != 0; }
    bool isException() const { return (header_.flags() & Header::exceptionFlag) != 0; }
    void setException() { header_.modifyFlags(Header::exceptionFlag, 0); }
    bool isMicro() const { return header_.type() >= Header::U_INVITE; }
    bool isData() const { return header_.type() == Header::DATA; }
    // Stores the controller part; re-encodes the header in place when encoded.
    void setCO(uint64_t co);
    // Stores the sequence number; re-encodes the header in place when encoded.
    void setSequence(uint16_t sequence);
    const Endpoint& endpoint() const { return from_; }

    bool isHeaderValid() const { return state_ == DECODED; }
    bool isValid() const;
    bool isEncodable() const;
    int state() const { return state_; }

    const uint8_t* getIBufPtr() const;
    size_t getIBufLen() const;

    // The total length announced by the first 16 of count bytes; 0 when
    // fewer are given or the length does not fit in them.
    static uint16_t lengthFromBuffer(const uint8_t* bytes, size_t count);

    // The full form; its depth follows the PROTOCOL mask.
    std::ostream& print(std::ostream& os) const;
    static const char* stateName(int state);
    const char* stateName() const { return stateName(state_); }

private:
    // Copies the bytes and decodes the header from them.
    void decodeReceived(const uint8_t* bytes, size_t count);
    void setNsiPart(Header::type_t type, uint32_t ownPart);
    void copyRequestHeader(uint8_t version, const Packet& request);
    // Writes the header over the encoded one, when there is one.
    void reencodeHeader();
    // The reserved verification bytes that encode leaves unwritten.
    size_t reservedVerifyBytes() const;
    void printEncoded(std::ostream& os) const;

    Header header_;
    Payloads payloads_;
    std::shared_ptr<OBufferOwner> out_;
    // The received bytes, and the reader over them that the payloads are read from.
    SharedBytes received_;
    IBuffer in_;
    Endpoint from_;
    ObjectTracker tracker_{"zarvo::Packet"};
    int state_ = ENCODABLE;
};

std::ostream& operator<<(std::ostream& os, const Packet& packet);

} // namespace zarvo
