/*
 * Chooses the transceivers for a connection and wraps them, with a printable name, in a framing.
 * The micro, client and server paths take crypto helper, statistics and relay list from the
 * connection record and end in PacketFraming::create, which starts connecting at once, so the
 * record must be complete before the call. The local path needs no record, only an existing link.
 */
#include "comm/framing/framingfactory.h"

#include "app/common/connection/connectiondata.h"
#include "base/log.h"
#include "comm/framing/framingmicrolocal.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/transceiverFB.h"
#include "comm/handshake/cryptohelper.h"

#include <sstream>

ZARVO_LOG_MODULE(FRAMING);

namespace zarvo {

namespace {

// The first data packet of a micro connection carries this sequence number.
constexpr uint16_t firstMicroSequence = 3;

bool hasTags(const ConnectionData& record)
{
    // Starts as false because the call's result is not looked at: a tags value left unwritten
    // counts as no tags.
    bool tags = false;
    record.peerCapability().getCapability(PeerCapability::TAGS, tags);
    return tags;
}

} // namespace

std::string FramingFactory::makeId(const NSI& nsi, const char* text)
{
    std::ostringstream id;
    id << nsi;
    // With the text "abc" the id is the printed NSI followed by " abc".
    if (text && *text)
        id << ' ' << text;
    return id.str();
}

boost::shared_ptr<Framing> FramingFactory::createMicroFraming(ConnectionData& record, const char* text,
                                                              const boost::shared_ptr<Transceiver>& udp)
{
    const std::string name = makeId(record.nsi(), text);
    // Must precede create: a relay chosen during the connect sends a control packet straight away,
    // which already takes a number.
    record.cryptoHelper()->setSequenceCounter(firstMicroSequence);
    boost::shared_ptr<Transceiver> relay;
    // An empty relay counts as failed in PacketFraming, which leaves the connect to UDP. With UDP
    // empty too, the caller still gets a framing, but one already in the FAILED state.
    if (hasTags(record) && !record.fbs().empty())
        relay = TransceiverFB::create(name, record.fbs(), true);
    ZLOG_INFO << name << " Connecting using Standard Framing with possibly direct connection and fallback";
    return PacketFraming::create(name.c_str(), true, record.cryptoHelper(), udp, relay, record.statistics());
}

boost::shared_ptr<Framing> FramingFactory::createClientFraming(ConnectionData& record, const char* text)
{
    return createRelayFraming(record, text, true);
}

boost::shared_ptr<Framing> FramingFactory::createServerFraming(ConnectionData& record, const char* text)
{
    return createRelayFraming(record, text, false);
}

boost::shared_ptr<Framing> FramingFactory::createRelayFraming(ConnectionData& record, const char* text,
                                                              bool clientRole)
{
    const std::string name = makeId(record.nsi(), text);
    // Unlike the micro path, this one answers with an empty pointer, so callers must check the
    // result before using it.
    if (record.fbs().empty()) {
        ZLOG_ERROR << name << " No Transceiver created: fb=" << "0";
        return {};
    }
    const auto relay = TransceiverFB::create(name, record.fbs(), hasTags(record));
    ZLOG_INFO << name << " Connecting using Standard Framing with " << (relay->isTagSupported() ? "TAGs" : "no tags")
              << " and " << "TCP";
    // The empty first transceiver is marked failed at the start, so the relay is chosen as soon as
    // it connects.
    return PacketFraming::create(name.c_str(), clientRole, record.cryptoHelper(), {}, relay, record.statistics());
}

boost::shared_ptr<Framing> FramingFactory::createLocalMicroFraming(const boost::shared_ptr<UZarvoConnection>& link,
                                                                   const NSI& nsi, const char* text)
{
    const std::string name = makeId(nsi, text);
    ZLOG_INFO << name << " Connecting using Local Micro Framing";
    return FramingMicroLocal::create("ClientPeer", name.c_str(), link);
}

} // namespace zarvo
