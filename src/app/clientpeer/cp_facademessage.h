// The messages of the client peer's connect machinery, and the factory that
// turns datagrams and websocket messages received on the client peer's
// channels into them. Every message here leaves its redirect id all zero.
#pragma once

#include "app/common/connection/connectiondata.h"
#include "comm/local_connection/local_connection_types.h"
#include "framework/channel.h"
#include "framework/message.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace zarvo {

class Packet;

// Automaton letters of the client peer's ids (character codes).
constexpr uint32_t ROOT_AUTOMATA_LETTER = 'C';
constexpr uint32_t RACE_AUTOMATA_LETTER = 'n';
constexpr uint32_t REMOTE_AUTOMATA_LETTER = 'c';
// No automaton of the client peer has this letter.
constexpr uint32_t LOCAL_MICRO_LETTER = 'm';

// The race's report to the root automaton that a connect ended.
class CpConnectEnded : public Message
{
public:
    CpConnectEnded(const AutomataId& target, uint32_t nsiCP, ConnectionData::connect_t result);
    static boost::shared_ptr<CpConnectEnded> create(const AutomataId& target, uint32_t nsiCP,
                                                    ConnectionData::connect_t result);

    uint32_t nsiCP() const { return nsiCP_; }
    ConnectionData::connect_t result() const { return result_; }

private:
    uint32_t nsiCP_;
    ConnectionData::connect_t result_;
};

// The race's time limit ran out.
class CpConnectTimeout : public Message
{
public:
    explicit CpConnectTimeout(const AutomataId& target);
    static boost::shared_ptr<CpConnectTimeout> create(const AutomataId& target);
};

// The LAN attempt's result, copied in.
class CpLocalConnectEnded : public Message
{
public:
    CpLocalConnectEnded(const AutomataId& target, const LocalConnectionResult& result);
    static boost::shared_ptr<CpLocalConnectEnded> create(const AutomataId& target,
                                                         const LocalConnectionResult& result);

    const LocalConnectionResult& result() const { return result_; }

private:
    LocalConnectionResult result_;
};

// Stop the connect or the remote attempt it is sent to.
class CpAbortConnect : public Message
{
public:
    explicit CpAbortConnect(const AutomataId& target);
    static boost::shared_ptr<CpAbortConnect> create(const AutomataId& target);
};

// A received packet, with the endpoint it came from.
class PacketMessage : public Message
{
public:
    PacketMessage(const AutomataId& target, const std::shared_ptr<Packet>& packet);

    const std::shared_ptr<Packet>& packet() const { return packet_; }

private:
    std::shared_ptr<Packet> packet_;
};

// The controller's CP_REQ_SP response, for the remote attempt of its client part.
class CpReqSpResponse : public PacketMessage
{
public:
    explicit CpReqSpResponse(const std::shared_ptr<Packet>& packet);
};

// The controller's CP_CONN_SP response, for the remote attempt of its client part.
class CpConnSpResponse : public PacketMessage
{
public:
    explicit CpConnSpResponse(const std::shared_ptr<Packet>& packet);
};

// A whole U_CONNECT datagram that arrived on a client peer's channel.
class LocalMicroConnectPacket : public Message
{
public:
    LocalMicroConnectPacket(const AutomataId& target, const std::vector<uint8_t>& bytes);
    static boost::shared_ptr<LocalMicroConnectPacket> create(const AutomataId& target,
                                                             const std::vector<uint8_t>& bytes);

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Turns the controller responses and U_CONNECT datagrams received on the
// client peer's channels into messages; anything else gives none. Stateless.
class ClientPeerFacadeMessageFactory : public NetworkMessageFactory
{
public:
    // A packet header with the controller part of the NSI.
    static constexpr unsigned long MIN_DATAGRAM = 24;

    boost::shared_ptr<Message> createMessage(const unsigned char* bytes, unsigned long length,
                                             Endpoint sender) override;
};

} // namespace zarvo
