// The state of one handshake: session id, sequence numbers, negotiated
// protocol version, crypto context, the last message sent (the only one that
// may be resent) and what the controller told. A plain object without a lock:
// the owner of a handshake serialises all calls on its context.
#pragma once

#include "comm/handshake/retransmission.h"
#include "comm/packet/nsi.h"
#include "util/program_version.h"
#include "util/zarvoendpoint.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace zarvo {

class CryptoContext;
class Facade;
class IPXdata;
class PeerCapability;

class FacadeContext : public Retransmission, private boost::noncopyable
{
public:
    // Why access was refused; 0: not refused.
    typedef uint32_t accessFailure_t;
    enum : accessFailure_t {
        NO_ACCESS_FAILURE = 0,
        ERROR_PROTOCOL_VERSION = 1,
        ERROR_CP_ACCESS = 2,
        ERROR_SP_CERTIFICATE = 3,
        ERROR_UNKNOWN_MICRO = 4,
        ERROR_BAD_CERT_ID = 5,
        ERROR_ENCR_MISMATCH = 6,
        ERROR_BUSY_MICRO = 7,
        ERROR_MICRO_REATTACHING = 8,
        ERROR_MICRO_SELF_SIGNED = 9,
        ERROR_CP_ACCESS_BS = 10
    };

    // A device group; 0: no group.
    typedef uint32_t group_t;

    // Results of verifyProtocolVersion.
    enum : int {
        VERSION_ACCEPTED = 0,
        VERSION_ACCEPTED_OTHER = 1,
        VERSION_PROPOSE = 2,
        VERSION_REFUSED = 3
    };

    FacadeContext(const NSI& nsi, uint32_t maxDoublings);
    virtual ~FacadeContext();

    // Only contexts that keep IPX records have them: on any other this is an
    // internal error that ends the process.
    virtual void ipxPeer(const IPXdata& ipx);
    // False: this context keeps no capabilities.
    virtual bool getPeerCapabilities(PeerCapability& capabilities);
    virtual void setOtherPeerEnableMicroFB();
    virtual void setOtherPeerAllowHandshakeU();
    // Called when the resend budget of lastSent_ is spent.
    virtual void timeout();
    virtual void print(std::ostream& os) const = 0;

    // Settles protocolVersion_ for the version of a received packet; one of
    // the VERSION_ results above.
    int verifyProtocolVersion(uint8_t version);
    void accessFailure(accessFailure_t code);
    // True when the message is the one sent last, so that a timer of an
    // earlier request resends nothing; false while nothing may be resent.
    bool retransmitAllowed(const boost::shared_ptr<Facade>& message) const;
    // The resend decision for the message; false for any other than
    // lastSent_. When the budget is spent it calls timeout.
    bool sendAfterTimeout(const boost::shared_ptr<Facade>& message);
    using Retransmission::sendAfterTimeout;
    // Responder roles: the bytes repeat the request kept in lastReceived_
    // exactly. Any difference is logged with both packets.
    bool isCopyOfReceived(const uint8_t* bytes, size_t length) const;
    // Parses the text as the STUN server's address into stunServerEndpoint_.
    void stunServer(const std::string& text);
    // Appends names[index], or "unknown(<index>)" outside the table.
    static void setStateName(std::string& out, int index, const char* const names[], int size);
    // The title, ":" and one indented line each for nsi, seqI, seqR, the
    // state text, the gateway and the peer.
    void print(std::ostream& os, const std::string& title, const std::string& state) const;

    // Worked on directly by the handshake messages and roles.
    ProgramVersion peerVersion_;
    NSI nsi_;
    uint8_t protocolVersion_;
    uint8_t offeredVersion_;
    uint16_t seqI_;
    uint16_t seqR_;
    bool retransRsp_;
    Endpoint peer_;
    boost::shared_ptr<Facade> lastSent_;
    boost::shared_ptr<Facade> lastReceived_;
    accessFailure_t accessFailureCode_;
    boost::shared_ptr<CryptoContext> cryptoContext_;
    boost::asio::ip::tcp::endpoint gateway_;
    std::string websocketUrl_;
    boost::asio::ip::udp::endpoint stunServerEndpoint_;
    std::map<std::string, std::string> basestationAuth_;
};

// The context's own print.
std::ostream& operator<<(std::ostream& os, const FacadeContext& context);

} // namespace zarvo
