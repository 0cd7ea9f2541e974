// The fixed-layout payloads of the statistics datagram: the event code, the
// connect, rendezvous, connection and attach statistics.
#pragma once

#include "comm/framing/rendezvous_stats.h"
#include "comm/packet/payload.h"

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include <string>

namespace zarvo {

// One statistics event code.
class PayloadStats : public Payload
{
public:
    explicit PayloadStats(uint8_t eventCode);
    explicit PayloadStats(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    std::ostream& print(std::ostream& os) const override;

    uint8_t eventCode() const { return eventCode_; }
    // The event's name; "UNKNOWN_EVENT" outside the table.
    std::string statsType() const;

private:
    uint8_t eventCode_ = 0;
};

// The version and connection type of a connect.
class PayloadConnectStats : public Payload
{
public:
    explicit PayloadConnectStats(uint8_t connectionType);
    // Takes any version.
    explicit PayloadConnectStats(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    std::ostream& print(std::ostream& os) const override;

    uint8_t version() const { return version_; }
    uint8_t connectionType() const { return connectionType_; }
    // The type's name; "UNKNOWN" outside the table.
    std::string connectionTypeString() const;

private:
    uint8_t version_ = 0;
    uint8_t connectionType_ = 0;
};

// The NAT types of both sides and the ports and sockets a rendezvous opened.
class PayloadRendezvousStats : public Payload
{
public:
    // Counters are carried as their low 16 bits; an empty record sends zeros.
    explicit PayloadRendezvousStats(const boost::shared_ptr<RendezvousStats>& stats);
    explicit PayloadRendezvousStats(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    std::ostream& print(std::ostream& os) const override;

    uint8_t clientNatType() const { return clientNatType_; }
    uint8_t deviceNatType() const { return deviceNatType_; }
    uint16_t portsOpened() const { return portsOpened_; }
    uint16_t socketsOpened() const { return socketsOpened_; }
    // Sets the NAT names and both counters as members of value; returns a copy.
    Json::Value json(Json::Value& value) const;

private:
    uint8_t version_ = 0;
    uint8_t clientNatType_ = 0;
    uint8_t deviceNatType_ = 0;
    uint16_t portsOpened_ = 0;
    uint16_t socketsOpened_ = 0;
};

// The duration and the packet and byte counters of a connection.
class PayloadConnectionStats : public Payload
{
public:
    PayloadConnectionStats(uint32_t duration, uint32_t receivedPackets, uint32_t sentPackets,
                           uint32_t receivedBytes, uint32_t sentBytes);
    explicit PayloadConnectionStats(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    std::ostream& print(std::ostream& os) const override;

    Json::Value json() const;

private:
    uint8_t version_ = 0;
    uint32_t duration_ = 0;
    uint32_t receivedPackets_ = 0;
    uint32_t sentPackets_ = 0;
    uint32_t receivedBytes_ = 0;
    uint32_t sentBytes_ = 0;
};

// The outcome of a device's attach; only received.
class PayloadAttachStats : public Payload
{
public:
    explicit PayloadAttachStats(const IBuffer& body);

    bool encode(OBuffer& out) const override;
    std::ostream& print(std::ostream& os) const override;

    uint8_t statusCode() const { return statusCode_; }
    bool isEncrypted() const { return (attachFlags_ & encryptedFlag) != 0; }
    // The status's name; empty outside the table.
    std::string statusCodeString() const;
    Json::Value json() const;

private:
    static constexpr uint8_t encryptedFlag = 0x01;

    uint8_t version_ = 0;
    uint8_t statusCode_ = 0;
    uint8_t attachFlags_ = 0;
};

} // namespace zarvo
