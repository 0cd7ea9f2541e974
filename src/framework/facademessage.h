// FacadeMessage: the connect handshake's automata message; one handshake
// request or response that a network channel can send as bytes, with the
// endpoint those bytes go to or came from.
#pragma once

#include "framework/message.h"
#include "util/zarvoendpoint.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <ostream>
#include <string>

namespace zarvo {
class Facade;
}

class FacadeMessage : public Message, public SerializableMessage
{
public:
    // Handshake messages are never redirected.
    FacadeMessage(const boost::shared_ptr<zarvo::Facade>& facade, const AutomataId& destination);

    void setFacade(const boost::shared_ptr<zarvo::Facade>& facade) { facade_ = facade; }
    const boost::shared_ptr<zarvo::Facade>& getFacade() const { return facade_; }

    // The handshake message's own print.
    std::string toString() const override;
    virtual zarvo::Endpoint getEndpoint() const { return endpoint_; }
    virtual void setEndpoint(const zarvo::Endpoint& endpoint) { endpoint_ = endpoint; }
    // The encoded packet's length; 0xFFFFFFFF without one.
    uint32_t messageBufferSize() const override;
    // A fresh copy of the encoded packet; empty without one.
    boost::shared_ptr<unsigned char[]> toBuffer() const override;
    // The packet's one-line header.
    virtual void printCompact(std::ostream& os) const;

private:
    // "<no facade yet> id=" with both ids.
    std::string noFacadeText() const;

    boost::shared_ptr<zarvo::Facade> facade_;
    zarvo::Endpoint endpoint_;
};
