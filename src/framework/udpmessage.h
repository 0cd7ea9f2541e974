// UDPMessage: the base of serialisable messages that travel to, or came
// from, one UDP endpoint.
#pragma once

#include "framework/message.h"
#include "util/zarvoendpoint.h"

#include <boost/asio/ip/udp.hpp>

#include <ostream>

class UDPMessage : public Message, public SerializableMessage
{
public:
    UDPMessage(const AutomataId& automataId, const AutomataId& zinkAId) : Message(automataId, zinkAId) {}

    virtual void printCompact(std::ostream& os) const;
    // The stored address, without a channel.
    virtual zarvo::Endpoint getEndpoint() const;
    // Stores the endpoint's UDP form.
    virtual void setEndpoint(const zarvo::Endpoint& endpoint);

    void setEndpoint(const boost::asio::ip::udp::endpoint& endpoint) { endpoint_ = endpoint; }
    const boost::asio::ip::udp::endpoint& getUdpEndpoint() const { return endpoint_; }
    // Same address and port as the UDP form of the given endpoint.
    bool endPointEquals(const zarvo::Endpoint& endpoint) const;

private:
    boost::asio::ip::udp::endpoint endpoint_;
};
