/*
 * Keeps the state that the messages of one handshake share: the protocol version, the access
 * failure, the last message sent and received, and the key context. verifyProtocolVersion()
 * settles the version on the first packet and holds later ones to it. The retransmission methods
 * decide whether a message may go out again and whether an incoming packet repeats the stored one.
 * Several methods are bare defaults, for contexts that don't need them.
 */
#include "comm/handshake/facadecontext.h"

#include "base/configuration.h"
#include "base/log.h"
#include "base/logstack.h"
#include "comm/handshake/facade.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"
#include "util/address_util.h"

#include <algorithm>
#include <sstream>

ZARVO_LOG_MODULE(FACADE);

namespace zarvo {

namespace {

// What a responder proposes when it refuses the version v.
uint8_t versionToPropose(uint8_t v)
{
    // Any other version is answered with the current one. If the current version itself was
    // refused, proposing it again would not help, so the configured responder version is used,
    // where 0 means none is set.
    if (v != Header::currentVersion)
        return Header::currentVersion;
    const uint8_t configured = Configuration::instance->protocolResponderVersion(false);
    return configured == 0 ? Header::currentVersion : configured;
}

const char* const mismatch = "**** MISMATCH **** ";

// The packet decoded from the bytes, then the bytes, under the heading.
void printCopy(std::ostream& os, const char* heading, const uint8_t* bytes, size_t length)
{
    // Decodes the raw bytes anew, so the log shows both the payloads and the exact bytes in which
    // two copies may differ.
    Packet packet(gsl::span<const uint8_t>(bytes, length), Endpoint());
    packet.readPayloads();
    os << mismatch << heading << " ****\n" << packet << "\n";
    os << mismatch << heading << " ****\n" << BufPH(bytes, length, 0);
}

} // namespace

// Version 0 stands for "not known yet" in both version fields; verifyProtocolVersion() tells the
// roles and stages apart by it.
FacadeContext::FacadeContext(const NSI& nsi, uint32_t maxDoublings)
    : Retransmission(maxDoublings), nsi_(nsi), protocolVersion_(0), offeredVersion_(0), seqI_(0),
      seqR_(0), retransRsp_(false), accessFailureCode_(NO_ACCESS_FAILURE),
      cryptoContext_(CryptoContext::create())
{
}

FacadeContext::~FacadeContext() = default;

// A context whose messages carry a peer IPX must override this. The connect parsers call it
// through the base type, and landing here ends the program.
void FacadeContext::ipxPeer(const IPXdata&)
{
    ZLOG_FATAL << "Invalid method on this object";
    logStackAndExit(__FILE__, __LINE__);
}

// False means that no capabilities are known; the argument is left as it was.
bool FacadeContext::getPeerCapabilities(PeerCapability&) { return false; }

void FacadeContext::setOtherPeerEnableMicroFB() {}

void FacadeContext::setOtherPeerAllowHandshakeU() {}

void FacadeContext::timeout() {}

// Tells the cases apart by which versions are still 0. For example, an initiator that offered 2
// and gets an acceptable 1 stores 1 and returns VERSION_ACCEPTED_OTHER; from then on a packet with
// version 2 is refused.
int FacadeContext::verifyProtocolVersion(uint8_t version)
{
    const bool acceptable = Header::isVersionValidResponder(version);
    // A forwarder only judges the version and leaves the context's fields alone.
    if (cryptoContext_->forwarder_)
        return acceptable ? VERSION_ACCEPTED : VERSION_PROPOSE;
    if (protocolVersion_ != 0) {
        if (version == protocolVersion_)
            return VERSION_ACCEPTED;
        accessFailure(ERROR_PROTOCOL_VERSION);
        return VERSION_REFUSED;
    }
    if (offeredVersion_ == 0) {
        // A responder's first packet.
        offeredVersion_ = version;
        if (acceptable) {
            protocolVersion_ = version;
            return VERSION_ACCEPTED;
        }
        // The proposal is stored as the agreed version, so the peer's next packet must carry it or
        // be refused.
        protocolVersion_ = versionToPropose(version);
        return VERSION_PROPOSE;
    }
    // An initiator's first answer.
    protocolVersion_ = version;
    if (!acceptable) {
        accessFailure(ERROR_PROTOCOL_VERSION);
        return VERSION_REFUSED;
    }
    return version == offeredVersion_ ? VERSION_ACCEPTED : VERSION_ACCEPTED_OTHER;
}

void FacadeContext::accessFailure(accessFailure_t code) { accessFailureCode_ = code; }

bool FacadeContext::retransmitAllowed(const boost::shared_ptr<Facade>& message) const
{
    // Compares the pointers, not the contents: only the latest message may be repeated, and with
    // nothing sent yet even a null message gives false.
    return lastSent_ && message == lastSent_;
}

bool FacadeContext::sendAfterTimeout(const boost::shared_ptr<Facade>& message)
{
    // A timer that fires for an already replaced message ends here without calling timeout(),
    // which is kept for the current message running out of repeats.
    if (!retransmitAllowed(message))
        return false;
    if (Retransmission::sendAfterTimeout())
        return true;
    timeout();
    return false;
}

bool FacadeContext::isCopyOfReceived(const uint8_t* bytes, size_t length) const
{
    const std::shared_ptr<Packet> stored = lastReceived_ ? lastReceived_->packet() : nullptr;
    const uint8_t* original = stored ? stored->getIBufPtr() : nullptr;
    const size_t originalLength = original ? stored->getIBufLen() : 0;
    // The lengths must be equal before the bytes are compared, since std::equal reads length bytes
    // from the original.
    if (original && bytes && originalLength == length && std::equal(bytes, bytes + length, original))
        return true;
    std::ostringstream os;
    if (original && bytes) {
        // A stored packet of 100 bytes and a received one of 96, for example, log "100 != 96"
        // ahead of both dumps.
        if (originalLength != length)
            os << mismatch << "Size mismatch **** " << originalLength << " != " << length << "\n";
        printCopy(os, "Original", original, originalLength);
        printCopy(os, "Retransmitted", bytes, length);
    } else if (original) {
        os << mismatch << "No retransmitted ****\n";
        printCopy(os, "Original", original, originalLength);
    } else if (bytes) {
        os << mismatch << "No original ****\n";
        printCopy(os, "Retransmitted", bytes, length);
    } else {
        os << mismatch << "Neither original nor retransmitted ****";
    }
    ZLOG_WARN << os.str();
    return false;
}

void FacadeContext::stunServer(const std::string& text)
{
    // The namespace is needed: without it the name would find this member function instead of the
    // free one.
    stunServerEndpoint_ = zarvo::stunServer(text);
}

void FacadeContext::setStateName(std::string& out, int index, const char* const names[], int size)
{
    // Appends to out rather than replacing it. An index outside the table, negative ones included,
    // is written as a number: 7 with 5 names gives "unknown(7)".
    if (index >= 0 && index < size)
        out += names[index];
    else
        out += "unknown(" + std::to_string(index) + ")";
}

void FacadeContext::print(std::ostream& os, const std::string& title, const std::string& state) const
{
    os << title << ":" << "\n    nsi        = " << nsi_ << "\n    seqI       = " << seqI_
       << "\n    seqR       = " << seqR_ << "\n    state      = " << state
       << "\n    gateway    = " << gateway_ << "\n    peer       = " << peer_;
}

std::ostream& operator<<(std::ostream& os, const FacadeContext& context)
{
    context.print(os);
    return os;
}

} // namespace zarvo
