#include "app/clientpeer/cp_connectiondata.h"

namespace zarvo {

ClientPeerConnectData::ClientPeerConnectData(const boost::shared_ptr<uint32_t>& handle)
    : ConnectionData(boost::shared_ptr<CryptoHelper>()), state_(U_NONE), handle_(handle),
      reason_(-1), encryption_(PeerCapability::P2P_ENCRYPTED)
{
}

void ClientPeerConnectData::connectedToLegacyDevice(const boost::shared_ptr<UZarvoConnection>& link)
{
    legacyLink_ = link;
    state_ = U_LOCAL;
}

void ClientPeerConnectData::connectedToUDevice(const boost::shared_ptr<Transceiver>& transceiver)
{
    if (!transceiver) {
        state_ = U_REMOTE;
        return;
    }
    transceiver_ = transceiver;
    state_ = U_DIRECT;
}

} // namespace zarvo
