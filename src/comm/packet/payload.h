// The payload base: the typed, length-prefixed records that follow a packet
// header, the ordered list a packet keeps them in, and the holder of
// payloads whose type code this program does not know.
#pragma once

#include "crypto/cryptocontext.h"
#include "util/buffer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

namespace zarvo {

class Certificate;
class GatewayConnectionId;
class IPXdata;
class PeerCapability;
class ProgramVersion;

class Payload
{
public:
    typedef uint8_t type_t;
    enum : type_t {
        CERT = 0x30,
        SP_ID = 0x31,
        NONCE = 0x32,
        NONCE_ID = 0x33,
        NOTIFY = 0x34,
        IPX = 0x35,
        CRYPTO = 0x36,
        VERIFY = 0x37,
        GW = 0x38,
        EP = 0x39,
        VERSION = 0x3A,
        CAPABILITY = 0x3B,
        PIGGY = 0x3C,
        WINDOW = 0x3D,
        TIME = 0x3E,
        CP_ID = 0x3F,
        DESCR = 0x40,
        SACK = 0x41,
        STATS = 0x42,
        CONNECT_STATS = 0x43,
        RENDEZVOUS_STATS = 0x44,
        CONNECTION_STATS = 0x45,
        ATTACH_STATS = 0x46,
        PING = 0x47,
        SYSLOG_CONFIG = 0x48,
        GWWS = 0x49,
        SYSTEM_INFO = 0x4A,
        FINGERPRINT = 0x4B,
        PUSH = 0x4C,
        PUSH_DATA = 0x4D,
        STREAM_STATS = 0x4E,
        BASESTATION_AUTH = 0x4F,
        CONNECTION_INFO = 0x50,
        RANDOM = 0x51,
        KEY_ID = 0x52
    };
    static constexpr type_t firstKnownType = CERT;
    static constexpr type_t lastKnownType = KEY_ID;

    // Head flags. A receiver that does not know an optional payload skips it;
    // the type-defined bit means what the payload kind says.
    static constexpr uint8_t optionalFlag = 0x80;
    static constexpr uint8_t typeDefinedFlag = 0x01;
    // No other head flag bit is ever sent.
    static constexpr uint8_t sentFlagsMask = optionalFlag | typeDefinedFlag;

    static constexpr size_t headLength = 4;

    enum state_t : int {
        CREATED = 0,
        ENCODABLE = 1,
        DECODED = 2,
        DECODE_ENCRYPTED = 3,
        DECODE_ERROR = 4,
        DECODE_UNKNOWN = 5,
        DECODE_UNKNOWN_OPTIONAL = 6
    };

    virtual ~Payload() = default;
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;

    // Reads one payload at the reader's position and moves the reader past it;
    // empty when no payload could be made. Defined with the payload decoder.
    static std::shared_ptr<Payload> create(const IBuffer& in,
                                           const boost::shared_ptr<CryptoContext>& context);

    virtual bool isEncodable() const;
    virtual bool isValid() const;
    virtual bool insertPayload(std::shared_ptr<Payload> payload);
    // Bytes of the whole payload, head included.
    virtual size_t length() const;
    // Writes the whole payload, or returns false with the writer where it was.
    virtual bool encode(OBuffer& out) const = 0;

    // Content getters: true when this kind answers and the outputs are filled;
    // the base answers none and leaves the outputs untouched. Returned
    // pointers point into the payload and live as long as it does.
    virtual std::shared_ptr<Certificate> getCert() const;
    virtual bool getNonce(size_t* n, const uint8_t** bytes) const;
    virtual bool getNonceId(uint32_t* id, size_t* n, const uint8_t** bytes) const;
    virtual bool getNotification(uint32_t* code, size_t* n, const uint8_t** bytes) const;
    virtual bool getPiggyback(uint32_t* id, size_t* n, const uint8_t** bytes) const;
    virtual bool getSPId(int& type, std::string& id) const;
    virtual bool getCPId(int& type, std::string& id) const;
    virtual bool getDescr(uint8_t& type, std::vector<uint8_t>& bytes) const;
    virtual bool getIPX(IPXdata* data, const uint8_t** extra, size_t* count) const;
    virtual bool getSeq(uint32_t& seq) const;
    virtual bool getFlag(bool& value, uint8_t mask) const;
    virtual bool getPnsId(uint16_t& id) const;
    virtual bool getGW(boost::asio::ip::tcp::endpoint* endpoint, uint32_t* nsi,
                       GatewayConnectionId* id) const;
    virtual bool getEP(boost::asio::ip::tcp::endpoint* endpoint) const;
    virtual bool getEP(boost::asio::ip::udp::endpoint* endpoint) const;
    virtual bool getVersion(ProgramVersion& version) const;
    virtual bool getCapabilities(PeerCapability& capabilities) const;
    virtual bool getCode(CryptoContext::code_t& code) const;
    virtual bool getPurpose(uint8_t& purpose) const;
    virtual bool getDataType(uint8_t& dataType) const;
    virtual bool getWindowInfo(const uint8_t** bytes, size_t* n) const;
    virtual bool getTimeType(int& type) const;
    virtual bool getTime(int64_t& seconds) const;
    virtual bool getVerification(const uint8_t** bytes, size_t* n) const;
    virtual bool insertVerification(const uint8_t* bytes, size_t n);
    // The index-th embedded payload of the type; count receives how many of
    // the type are embedded when this payload holds none at that index.
    virtual std::shared_ptr<Payload> getPayload(type_t type, int index, int& count) const;
    virtual size_t getNumPayloads() const;
    virtual bool decrypt(const boost::shared_ptr<CryptoContext>& context);
    virtual std::ostream& print(std::ostream& os) const = 0;

    type_t type() const { return type_; }
    uint8_t flags() const { return flags_; }
    int state() const { return state_; }
    bool isOptional() const { return (flags_ & optionalFlag) != 0; }

    // The head as received; used by the decoder after the body is read.
    void setHead(type_t type, uint8_t flags, uint16_t length);
    // For the decoder, which decides some states after the body is read.
    void setState(int state) { state_ = state; }

    // The protocol's name of a type code; "UNKNOWN" for codes outside the
    // table and for the codes the protocol leaves unnamed.
    static const char* typeName(type_t type);
    const char* typeName() const { return typeName(type_); }
    static const char* stateName(int state);
    const char* stateName() const { return stateName(state_); }

    // Writes type, flags (only the bits that are ever sent) and length().
    bool encodeHeader(OBuffer& out) const;
    // The first printed line: name, length, optional mark, flags, state.
    void printHeader(std::ostream& os, const std::string& name) const;

    // How many of n bytes a print dumps: all up to 16; with verb2 all, with
    // verb1 up to 32, else 16.
    static size_t dumpLength(size_t n, bool verb1, bool verb2);
    // label, n, then ") " or a line end, then the dump of dumpLength bytes.
    static void printDataExtract(std::ostream& os, const char* label, const uint8_t* bytes,
                                 size_t n, bool verb1, bool verb2);

protected:
    // For sending: the head is known and the state says whether it can be encoded.
    Payload(type_t type, uint8_t flags, size_t length, int state);
    // For decoding: the head comes from the decoder, the state from the body.
    Payload();

    void setLength(size_t length) { length_ = static_cast<uint16_t>(length); }
    // The writer back at start, and false: the end of every failed encode.
    static bool rollBack(OBuffer& out, const uint8_t* start);

    type_t type_;
    uint8_t flags_;
    uint16_t length_;
    int state_;
};

// The payloads of a packet, in wire order; never holds a null entry.
class Payloads
{
public:
    // A list of payloads as callers hand them over.
    typedef std::vector<std::shared_ptr<Payload>> List;

private:
    // A received packet mostly carries one or two payloads: those are held
    // without an allocation of their own.
    typedef boost::container::small_vector<std::shared_ptr<Payload>, 2> Storage;

public:
    typedef Storage::const_iterator const_iterator;

    // Ignores a null payload and returns false for it.
    bool push_back(std::shared_ptr<Payload> payload);
    bool removePayload(const std::shared_ptr<Payload>& payload);

    const_iterator begin() const { return list_.begin(); }
    const_iterator end() const { return list_.end(); }
    size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    const std::shared_ptr<Payload>& operator[](size_t k) const { return list_[k]; }
    const std::shared_ptr<Payload>& back() const { return list_.back(); }

    bool isEncodable() const;
    // Logs the first payload that is not valid.
    bool isValid() const;
    size_t length() const;
    bool encode(OBuffer& out) const;

    // The index-th payload of the type, counting on into CRYPTO payloads. A
    // payload found inside one sets container to it, one found directly
    // clears it; when nothing is found, count (if given) receives the number
    // of payloads of the type and container is left alone.
    std::shared_ptr<Payload> getPayload(Payload::type_t type, int index,
                                        std::shared_ptr<Payload>& container,
                                        int* count = nullptr) const;
    // The last payload when it is a VERIFY payload.
    std::shared_ptr<Payload> getVerify() const;

    // The first payload of the type, direct or first inside a CRYPTO payload,
    // when it is of class T.
    template <class T>
    std::shared_ptr<T> getPayloadTyped(Payload::type_t type) const
    {
        std::shared_ptr<Payload> nested;
        const std::shared_ptr<Payload>* found = firstOfType(type, nested);
        if (!found)
            return {};
        // Runs per received packet: the payload is nearly always exactly a T,
        // which a type comparison tells without a search of the class tree.
        Payload* payload = found->get();
        T* typed = typeid(*payload) == typeid(T) ? static_cast<T*>(payload)
                                                 : dynamic_cast<T*>(payload);
        return typed ? std::shared_ptr<T>(*found, typed) : std::shared_ptr<T>();
    }

private:
    // The entry of the list, or nested holding a payload found inside a
    // CRYPTO payload; null when there is none. Pointing at the entry spares
    // the shared count a round trip per lookup.
    const std::shared_ptr<Payload>* firstOfType(Payload::type_t type,
                                                std::shared_ptr<Payload>& nested) const;

    Storage list_;
};

std::ostream& operator<<(std::ostream& os, const Payloads& payloads);

// A payload whose type code this program does not know, kept as raw bytes.
class PayloadUnknown : public Payload
{
public:
    // Takes every byte left in the body window.
    explicit PayloadUnknown(const IBuffer& body);

    bool isEncodable() const override;
    bool isValid() const override;
    bool encode(OBuffer& out) const override;
    std::ostream& print(std::ostream& os) const override;

    const std::vector<uint8_t>& body() const { return body_; }

private:
    std::vector<uint8_t> body_;
};

} // namespace zarvo
