// The client's handshake context and the device role answering it,
// in-process, with the test identities of the crypto fixtures. Packets pass
// between them as the bytes they would travel as, each received with its
// sender's endpoint, so both ends decode what the other encoded.
#pragma once

#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "support/packet_fixtures.h"
#include "util/zarvoendpoint.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace zarvo {

class Facade;

// The user's and the device's certificates, each with and without its key.
struct HandshakeIdentities
{
    std::shared_ptr<Certificate> user;
    std::shared_ptr<Certificate> userPublic;
    std::shared_ptr<Certificate> device;
    std::shared_ptr<Certificate> devicePublic;
};
const HandshakeIdentities& handshakeIdentities();

// What a message goes on the wire as, received from the given endpoint.
std::shared_ptr<Packet> onWire(const boost::shared_ptr<Facade>& message, const Endpoint& from);
std::shared_ptr<Packet> onWire(const Bytes& bytes, const Endpoint& from);
Bytes bytesOf(const boost::shared_ptr<Facade>& message);

struct HandshakePeers
{
    // A device role holding a gateway, a websocket relay URL, two device
    // descriptions and a STUN server; 0 keeps the device's default data code.
    explicit HandshakePeers(CryptoContext::code_t deviceDataCode = 0);

    // The client's CP_REQ_SP request.
    boost::shared_ptr<Facade> clientRequest();
    // The device's answer to a request as the device receives it; empty
    // when the device accepts nothing.
    boost::shared_ptr<Facade> deviceAnswer(const boost::shared_ptr<Facade>& request);
    // The client's analyse of an answer as the client receives it. After an
    // accepted CP_REQ_SP answer the client takes the device's certificate,
    // as the connect automaton does once it has verified it.
    boost::shared_ptr<Facade> clientTakes(const boost::shared_ptr<Facade>& answer);
    boost::shared_ptr<Facade> clientTakes(const Bytes& answer);
    boost::shared_ptr<Facade> clientTakes(const std::shared_ptr<Packet>& answer);
    // The request exchange; returns the client's CP_CONN_SP request.
    boost::shared_ptr<Facade> toConnectRequest();
    // Both exchanges; returns the accepted CP_CONN_SP answer.
    boost::shared_ptr<Facade> connect();

    const Endpoint clientEndpoint;
    const Endpoint deviceEndpoint;
    boost::shared_ptr<FacadeContextCP_SP> client;
    boost::shared_ptr<FacadeContextSP_CP> device;
    // The device's first answer, to the CP_REQ_SP request.
    boost::shared_ptr<Facade> requireAnswer;
};

} // namespace zarvo
