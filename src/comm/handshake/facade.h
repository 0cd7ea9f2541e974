// One message of the connect handshake: a request or response that owns the
// packet carrying it. Outgoing messages hold their encoded packet, ready to
// send and resend; received ones hold the packet they were parsed from.
#pragma once

#include "comm/packet/payload.h"
#include "comm/packet/payloadtypedbuf.h"
#include "util/buffer.h"
#include "util/object_tracker.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace zarvo {

class FacadeContext;
class Packet;

class Facade : private boost::noncopyable
{
public:
    Facade();
    virtual ~Facade();

    // Without a packet, or with the FACADE debug level, a title with the
    // state text comes first; then the packet.
    virtual void print(std::ostream& os) const;

    // False unless the message may be resent; then the context's next
    // resend delay with jitter, and the resends made so far when asked.
    bool isRetransmitable(const FacadeContext& context, int& interval,
                          uint32_t* count = nullptr) const;
    // The bytes that are sent and resent; empty without an encodable packet.
    std::shared_ptr<OBufferOwner> getTransmitBuffer() const;
    // The first NOTIFY payload, when it lies outside any CRYPTO payload; the
    // outputs stay untouched otherwise.
    bool getNotification(uint32_t& code, BufAccess& data) const;
    // The first SP_ID payload, when it lies outside any CRYPTO payload.
    bool getSPId(PayloadSPId::type_t& type, std::string& id) const;

    const std::shared_ptr<Packet>& packet() const { return packet_; }
    void setPacket(const std::shared_ptr<Packet>& packet) { packet_ = packet; }
    void setRetransmitable(bool on) { retransmittable_ = on; }
    const std::string& stateText() const { return stateText_; }
    void setStateText(const std::string& text) { stateText_ = text; }

private:
    std::shared_ptr<Packet> packet_;
    bool retransmittable_;
    std::string stateText_;
    ObjectTracker tracker_;
};

std::ostream& operator<<(std::ostream& os, const Facade& facade);

class FacadeContextCO_CP_SP;

// What the controller forwards: a copy of a received packet (with the
// controller's part of the session id in a client's first request), or in
// CONNECT_DENIED its own refusal of an unknown device.
class FacadeSender : public Facade
{
public:
    FacadeSender(const FacadeContextCO_CP_SP& context, const std::shared_ptr<Packet>& received);
};

// The first payload of the type, when it lies outside any CRYPTO payload:
// only those are read from a handshake packet's clear part.
std::shared_ptr<Payload> clearPayload(const Packet& packet, Payload::type_t type);

} // namespace zarvo
