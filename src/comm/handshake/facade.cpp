/*
 * Gives access to one handshake message through the packet it holds: its printout, resend delay,
 * bytes to send, and the notification or SP id in its clear part. Both payload getters go through
 * clearPayload and return false when there is no packet. FacadeSender chooses its packet while it
 * is constructed, either a refusal or a copy of the received one; the failures it detects leave it
 * without a packet, so its user has to check for one.
 */
#include "comm/handshake/facade.h"

#include "base/log.h"
#include "comm/handshake/facadecontext.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/packet.h"

#include <typeinfo>

ZARVO_LOG_MODULE(FACADE);

namespace zarvo {

Facade::Facade() : retransmittable_(false), tracker_("zarvo::Facade") {}

Facade::~Facade() = default;

void Facade::print(std::ostream& os) const
{
    if (!packet_ || Log::enabled(Log::FACADE, LogMask::debug)) {
        os << "Facade: " << typeid(Facade*).name() << " in state: " << stateText_;
        if (packet_)
            os << "\n" << std::string(80, '-') << "\n";
        else
            os << " (length(pck)=0)";
    }
    if (packet_)
        packet_->print(os);
}

bool Facade::isRetransmitable(const FacadeContext& context, int& interval, uint32_t* count) const
{
    if (!retransmittable_)
        return false;
    interval = static_cast<int>(context.jitteredInterval(count));
    return true;
}

std::shared_ptr<OBufferOwner> Facade::getTransmitBuffer() const
{
    return packet_ ? packet_->getEncodedBuffer() : std::shared_ptr<OBufferOwner>();
}

bool Facade::getNotification(uint32_t& code, BufAccess& data) const
{
    if (!packet_)
        return false;
    std::shared_ptr<Payload> notify = clearPayload(*packet_, Payload::NOTIFY);
    uint32_t found = 0;
    size_t n = 0;
    const uint8_t* bytes = nullptr;
    if (!notify || !notify->getNotification(&found, &n, &bytes))
        return false;
    code = found;
    data = BufAccess(bytes, n);
    return true;
}

bool Facade::getSPId(PayloadSPId::type_t& type, std::string& id) const
{
    if (!packet_)
        return false;
    std::shared_ptr<Payload> spId = clearPayload(*packet_, Payload::SP_ID);
    int foundType = 0;
    std::string foundId;
    if (!spId || !spId->getSPId(foundType, foundId))
        return false;
    type = static_cast<PayloadSPId::type_t>(foundType);
    id = foundId;
    return true;
}

FacadeSender::FacadeSender(const FacadeContextCO_CP_SP& context,
                           const std::shared_ptr<Packet>& received)
{
    const int state = context.state_;
    const bool first = state == FacadeContextCO_CP_SP::IDLE_cp;
    const bool denied = state == FacadeContextCO_CP_SP::CONNECT_DENIED;
    // lastSent_ must be empty in IDLE_cp and CONNECT_DENIED and set in all other states. IDLE_cp
    // with lastSent_ set compares true with true, and a later state without it false with false;
    // either match ends here with no packet.
    if ((first || denied) == bool(context.lastSent_)) {
        ZLOG_ERROR << "State inconsistency in context";
        return;
    }
    if (!received)
        return;
    if (denied) {
        // A protocolVersion_ of 0 counts as not set; the refusal then uses the version of the
        // packet it answers.
        const uint8_t version = context.protocolVersion_ ? context.protocolVersion_ : received->version();
        auto refusal = std::make_shared<Packet>(version, *received, context.nsi_.co);
        refusal->insertPayload(std::make_shared<PayloadNotify>(PayloadNotify::ERROR_UNKNOWN_SERVER, 0, nullptr));
        if (refusal->encode())
            setPacket(refusal);
        return;
    }
    std::shared_ptr<Packet> copy = Packet::createOutputPacketFromInputPacket(*received);
    if (!copy || copy->state() != Packet::ENCODED) {
        ZLOG_ERROR << "Can't get packet from input";
        return;
    }
    // Only the first request gets this context's co part; later packets are forwarded without this
    // change.
    if (first)
        copy->setCO(context.nsi_.co);
    setPacket(copy);
}

std::shared_ptr<Payload> clearPayload(const Packet& packet, Payload::type_t type)
{
    std::shared_ptr<Payload> container;
    std::shared_ptr<Payload> payload = packet.getPayload(type, container);
    // A set container means that the match lies inside another payload. It is then dropped, and no
    // search for a later clear one follows.
    return container ? std::shared_ptr<Payload>() : payload;
}

std::ostream& operator<<(std::ostream& os, const Facade& facade)
{
    facade.print(os);
    return os;
}

} // namespace zarvo
