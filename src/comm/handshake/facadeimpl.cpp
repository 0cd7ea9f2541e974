/*
 * Builds the header-only answer to a probe and runs the checks that a received handshake packet
 * must pass before its payloads are used. The gate takes its expectations from the caller (type,
 * direction) and from the handshake context (crypto context, sequence numbers). It decodes first,
 * since the later checks read the decoded packet, and leaves at the first mismatch that rules the
 * packet out. Failures are reported by the return value and the log; the packet stays attached to
 * the message for printing.
 */
#include "comm/handshake/facadeimpl.h"

#include "base/log.h"
#include "comm/handshake/facadecontext.h"
#include "comm/packet/packet.h"
#include "util/zarvo_buf_ph.h"

#include <algorithm>
#include <sstream>

ZARVO_LOG_MODULE(PROTOCOL);

namespace zarvo {

namespace {

// Received bytes are controller input: their dumps are capped.
const size_t maxErrorDump = 256;
const size_t maxTraceDump = 1024;

// The trace dump prints at most this many of the bytes it is given.
const unsigned tracePrintLimit = 256;

// The version check's complaint about a version outside the range this
// program speaks.
std::string versionOutsideRange(uint8_t version)
{
    std::ostringstream text;
    text << "pck->version(): " << unsigned(version) << " not in [" << unsigned(Header::currentVersion) << "-"
         << unsigned(Header::currentVersion) << "]";
    return text.str();
}

class FacadeImplProbe : public FacadeImpl
{
public:
    explicit FacadeImplProbe(const Packet& request)
    {
        auto response = std::make_shared<Packet>(Header::currentVersion, request, uint64_t(0));
        // Only an encoded response is attached; a missing packet is how factoryProbe recognises
        // the failure.
        if (response->encode())
            setPacket(response);
    }
};

} // namespace

// receivePck never sets valid_, so a message counts as validly received only once a derived class
// says so.
FacadeImpl::FacadeImpl() : valid_(false) {}

boost::shared_ptr<Facade> FacadeImpl::factoryProbe(const std::shared_ptr<Packet>& packet)
{
    if (!packet)
        return {};
    boost::shared_ptr<Facade> probe(new FacadeImplProbe(*packet));
    return probe->packet() ? probe : boost::shared_ptr<Facade>();
}

bool FacadeImpl::receivePck(FacadeContext& context, const std::shared_ptr<Packet>& packet,
                            Header::type_t expectType, bool expectResponse, BufAccess* region)
{
    // This exit and the next come before setPacket, so they leave the message's packet as it was.
    if (!packet) {
        ZLOG_ERROR << "pck == 0";
        return false;
    }
    const uint8_t* bytes = packet->getIBufPtr();
    const size_t length = packet->getIBufLen();
    if (!bytes) {
        ZLOG_ERROR << "Can't get Received buffer";
        return false;
    }
    setPacket(packet);
    // A response is matched against seqI_, a request against seqR_.
    const uint16_t expectedSequence = expectResponse ? context.seqI_ : context.seqR_;
    // A device's keep-alive requests fail these checks routinely.
    const bool quiet = expectType == Header::SP_ALIVE && !expectResponse;
    // Quiet mode silences the error lines only; this dump is still traced.
    const auto invalid = [&] {
        ZLOG_TRACE << "Invalid packet:\n"
                   << ZarvoBufPH(bytes, std::min(length, maxTraceDump), 1, tracePrintLimit);
        return false;
    };

    if (!packet->readPayloads(context.cryptoContext_)) {
        if (!quiet) {
            ZLOG_ERROR << "!pck->readPayloads(rcv->buf_, &context.crypto())";
            ZLOG_ERROR << "Received from " << context.peer_ << ":\n"
                       << BufPH(bytes, std::min(length, maxErrorDump), 0) << *packet;
        }
        return invalid();
    }
    if (!packet->isValid()) {
        if (!quiet)
            ZLOG_ERROR << "!pck->isValid():\n" << context << "\n--------------\n" << *packet;
        return invalid();
    }
    if (packet->type() != expectType) {
        if (!quiet)
            ZLOG_ERROR << "pck->type() != expectType: " << unsigned(packet->type()) << "!="
                       << unsigned(expectType);
        // A detach in place of the expected type is still turned down, but without the packet
        // dump.
        if (packet->type() == Header::SP_DETACH)
            return false;
        return invalid();
    }
    // Placed after the type check, so a packet of another type never reaches the context's version
    // handling.
    switch (context.verifyProtocolVersion(packet->version())) {
    case FacadeContext::VERSION_REFUSED:
        if (!quiet)
            ZLOG_ERROR << versionOutsideRange(packet->version());
        break;
    case FacadeContext::VERSION_PROPOSE:
        if (!quiet)
            ZLOG_TRACE << versionOutsideRange(packet->version());
        break;
    case FacadeContext::VERSION_ACCEPTED_OTHER:
        ZLOG_INFO << "Protocol changed by Peer from " << unsigned(context.offeredVersion_)
                  << " to " << unsigned(context.protocolVersion_);
        break;
    default:
        break;
    }
    if (packet->isResponse() != expectResponse) {
        if (!quiet)
            ZLOG_ERROR << "pck->isResponse() != expectR: " << packet->isResponse() << "!="
                       << expectResponse;
        return invalid();
    }
    if (packet->sequence() != expectedSequence) {
        if (!quiet)
            ZLOG_ERROR << "pck->sequence() != expSeq: " << packet->sequence() << "!="
                       << expectedSequence;
        return invalid();
    }
    // Written only on success, so a rejected packet leaves the caller's region untouched. With a
    // verification value, 100 received bytes and an expected length of 16 give a region over the
    // first 84; without one it spans the whole packet. The size comparison keeps the unsigned
    // subtraction from wrapping. The region points into the packet's buffer and copies nothing.
    if (region) {
        const size_t covered = packet->hasVerify() && region->size() <= length
                                   ? length - region->size()
                                   : length;
        *region = BufAccess(bytes, covered);
    }
    return true;
}

} // namespace zarvo
