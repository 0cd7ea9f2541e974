/*
 * Builds the messages that drive a connect and sorts received datagrams into them. The factory
 * parses the bytes into a packet, and the packet's type picks the message. The packet's NSI client
 * part becomes the middle part of the target id, so a response finds the attempt of its own
 * connect without a lookup table: a CP_REQ_SP packet with client part 7 goes to ('c', 7, 0).
 */
#include "app/clientpeer/cp_facademessage.h"

#include "comm/packet/packet.h"

#include <boost/make_shared.hpp>

namespace zarvo {

// The root automaton's id has a zero client part, so the connect's number travels as a field, and
// the root finds the waiting caller by it.
CpConnectEnded::CpConnectEnded(const AutomataId& target, uint32_t nsiCP, ConnectionData::connect_t result)
    : Message(target, AutomataId()), nsiCP_(nsiCP), result_(result)
{
}

boost::shared_ptr<CpConnectEnded> CpConnectEnded::create(const AutomataId& target, uint32_t nsiCP,
                                                         ConnectionData::connect_t result)
{
    return boost::make_shared<CpConnectEnded>(target, nsiCP, result);
}

CpConnectTimeout::CpConnectTimeout(const AutomataId& target) : Message(target, AutomataId()) {}

boost::shared_ptr<CpConnectTimeout> CpConnectTimeout::create(const AutomataId& target)
{
    return boost::make_shared<CpConnectTimeout>(target);
}

CpLocalConnectEnded::CpLocalConnectEnded(const AutomataId& target, const LocalConnectionResult& result)
    : Message(target, AutomataId()), result_(result)
{
}

boost::shared_ptr<CpLocalConnectEnded> CpLocalConnectEnded::create(const AutomataId& target,
                                                                   const LocalConnectionResult& result)
{
    return boost::make_shared<CpLocalConnectEnded>(target, result);
}

// Carries no data: the target alone says what to stop, for example ('n', 7, 0) for the race of
// connect 7.
CpAbortConnect::CpAbortConnect(const AutomataId& target) : Message(target, AutomataId()) {}

boost::shared_ptr<CpAbortConnect> CpAbortConnect::create(const AutomataId& target)
{
    return boost::make_shared<CpAbortConnect>(target);
}

PacketMessage::PacketMessage(const AutomataId& target, const std::shared_ptr<Packet>& packet)
    : Message(target, AutomataId()), packet_(packet)
{
}

// The packet is dereferenced to build the target id, so it must not be null.
CpReqSpResponse::CpReqSpResponse(const std::shared_ptr<Packet>& packet)
    : PacketMessage(AutomataId(REMOTE_AUTOMATA_LETTER, packet->nsiCP(), 0), packet)
{
}

CpConnSpResponse::CpConnSpResponse(const std::shared_ptr<Packet>& packet)
    : PacketMessage(AutomataId(REMOTE_AUTOMATA_LETTER, packet->nsiCP(), 0), packet)
{
}

LocalMicroConnectPacket::LocalMicroConnectPacket(const AutomataId& target, const std::vector<uint8_t>& bytes)
    : Message(target, AutomataId()), bytes_(bytes)
{
}

boost::shared_ptr<LocalMicroConnectPacket> LocalMicroConnectPacket::create(const AutomataId& target,
                                                                           const std::vector<uint8_t>& bytes)
{
    return boost::make_shared<LocalMicroConnectPacket>(target, bytes);
}

boost::shared_ptr<Message> ClientPeerFacadeMessageFactory::createMessage(const unsigned char* bytes,
                                                                         unsigned long length, Endpoint sender)
{
    // Checked before parsing: 23 bytes give an empty pointer, 24 go on to the packet.
    if (!bytes || length < MIN_DATAGRAM)
        return {};
    const auto packet = std::make_shared<Packet>(gsl::span<const uint8_t>(bytes, length), sender);
    switch (packet->type()) {
    case Header::U_CONNECT:
        // The bytes are copied, so the message does not depend on the receive buffer after this
        // call.
        return LocalMicroConnectPacket::create(AutomataId(LOCAL_MICRO_LETTER, packet->nsiCP(), 0),
                                               std::vector<uint8_t>(bytes, bytes + length));
    case Header::CP_REQ_SP:
        return boost::make_shared<CpReqSpResponse>(packet);
    case Header::CP_CONN_SP:
        return boost::make_shared<CpConnSpResponse>(packet);
    default:
        return {};
    }
}

} // namespace zarvo
