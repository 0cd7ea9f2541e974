/*
 * Fills the record of one connect and later turns it into a framing. The connect gets the record
 * by reference, the two connectedTo methods note which device link was chosen and hold it, and
 * createFraming() picks the framing by that state. Links are handed over, not shared, so a second
 * createFraming() in U_LOCAL finds no link and returns an empty pointer.
 */
#include "app/clientpeer/cp_connectiondata.h"

#include "app/clientpeer/clientpeer.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/framing/framingfactory.h"
#include "comm/framing/transceiver.h"
#include "comm/framing/uzarvoconnection.h"

ZARVO_LOG_MODULE(CONNECTION);

namespace zarvo {

ClientPeerConnectData::ClientPeerConnectData(const boost::shared_ptr<uint32_t>& handle)
    : ConnectionData(boost::shared_ptr<CryptoHelper>()), state_(U_NONE), handle_(handle),
      reason_(-1), encryption_(PeerCapability::P2P_ENCRYPTED)
{
}

ConnectionData::connect_t ClientPeerConnectData::connectTo(const std::shared_ptr<ClientPeer>& clientPeer,
                                                           const std::string& deviceId,
                                                           PeerCapability::p2pEncryption_t encryption)
{
    // Stored first, because the connect receives this record and runs to its end inside the call.
    encryption_ = encryption;
    return clientPeer->connectTo(deviceId, *this);
}

void ClientPeerConnectData::connectedToLegacyDevice(const boost::shared_ptr<UZarvoConnection>& link)
{
    legacyLink_ = link;
    state_ = U_LOCAL;
}

void ClientPeerConnectData::connectedToUDevice(const boost::shared_ptr<Transceiver>& transceiver)
{
    // Returning before the assignment keeps a transceiver from an earlier call: after a U_DIRECT
    // call, a null one gives U_REMOTE, and createFraming() still passes the held transceiver on.
    if (!transceiver) {
        state_ = U_REMOTE;
        return;
    }
    transceiver_ = transceiver;
    state_ = U_DIRECT;
}

namespace {

const char* stateLabel(ClientPeerConnectData::state_t state)
{
    switch (state) {
    case ClientPeerConnectData::U_NONE: return ",U_NONE";
    case ClientPeerConnectData::U_LOCAL: return ",U_LOCAL";
    case ClientPeerConnectData::U_REMOTE: return ",U_REMOTE";
    case ClientPeerConnectData::U_DIRECT: return " U_DIRECT";
    }
    return ",U_??";
}

} // namespace

void ClientPeerConnectData::print(std::ostream& os) const
{
    ConnectionData::print(os);
    os << stateLabel(state_) << ",uCon:" << (legacyLink_ ? 1 : 0) << ",reason:" << reason_ << ",'" << text_ << "'";
    deviceInfo_.print(os);
}

boost::shared_ptr<Framing> ClientPeerConnectData::createFraming(const char* text)
{
    switch (state_) {
    case U_REMOTE:
    case U_DIRECT: {
        boost::shared_ptr<Transceiver> udp;
        // The swap leaves the record's pointer null. In U_REMOTE with nothing held, the factory
        // receives a null transceiver.
        udp.swap(transceiver_);
        return FramingFactory::createMicroFraming(*this, text, udp);
    }
    case U_LOCAL: {
        if (!legacyLink_) {
            ZLOG_ERROR << "createFraming " << nsi()
                       << ": Cannot create framing in state U_LOCAL: No micro connection registered.";
            return {};
        }
        auto framing = FramingFactory::createLocalMicroFraming(legacyLink_, nsi(), text);
        legacyLink_.reset();
        return framing;
    }
    case U_NONE:
        return FramingFactory::createClientFraming(*this, text);
    }
    // Reached only when the state holds none of the four enumerators, since every case above
    // returns.
    ZLOG_ERROR << "createFraming " << nsi() << ": Unknown state: " << state_;
    return {};
}

} // namespace zarvo
