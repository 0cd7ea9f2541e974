// FacadeMessage: the connect handshake's automata message; one handshake
// request or response that a network channel can send as bytes, with the
// endpoint those bytes go to or came from.
#pragma once

#include "framework/message.h"
#include "util/zarvoendpoint.h"

class FacadeMessage : public Message, public SerializableMessage
{
public:
    // Handshake messages are never redirected.
    explicit FacadeMessage(const AutomataId& destination) : Message(destination, AutomataId()) {}

    virtual zarvo::Endpoint getEndpoint() const = 0;
    virtual void setEndpoint(const zarvo::Endpoint& endpoint) = 0;
};
