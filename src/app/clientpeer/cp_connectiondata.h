// The client's record of one connect: the generic result plus the device
// link that was chosen (none, a legacy local link, or a micro device with or
// without a UDP transceiver), the abort handle and the race's reason code.
#pragma once

#include "app/common/connection/connectiondata.h"
#include "util/microinfo.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

class ClientPeer;

namespace zarvo {

class Transceiver;
class UZarvoConnection;

class ClientPeerConnectData : public ConnectionData
{
public:
    enum state_t : uint32_t { U_NONE = 0, U_LOCAL = 1, U_REMOTE = 2, U_DIRECT = 3 };

    // The handle receives the connect's NSI client part, by which another
    // thread can abort it.
    explicit ClientPeerConnectData(const boost::shared_ptr<uint32_t>& handle);

    // Stores the encryption choice and runs the whole connect on this thread.
    connect_t connectTo(const std::shared_ptr<ClientPeer>& clientPeer, const std::string& deviceId,
                        PeerCapability::p2pEncryption_t encryption);

    // The LAN found a legacy device and its link opened.
    void connectedToLegacyDevice(const boost::shared_ptr<UZarvoConnection>& link);
    // A micro device: U_DIRECT with a transceiver; U_REMOTE without one,
    // keeping whatever transceiver is held.
    void connectedToUDevice(const boost::shared_ptr<Transceiver>& transceiver);

    // By state; the record gives up its UDP transceiver or legacy link to the framing.
    boost::shared_ptr<Framing> createFraming(const char* text) override;
    // The base's text, the state, the legacy-link flag, the reason, the text
    // in quotes and the device info.
    void print(std::ostream& os) const override;

    state_t state() const { return state_; }
    const boost::shared_ptr<Transceiver>& transceiver() const { return transceiver_; }
    const boost::shared_ptr<UZarvoConnection>& legacyLink() const { return legacyLink_; }
    const boost::shared_ptr<uint32_t>& handle() const { return handle_; }
    const std::string& text() const { return text_; }
    void setText(const std::string& text) { text_ = text; }
    int32_t reason() const { return reason_; }
    void setReason(int32_t reason) { reason_ = reason; }
    MicroInfo& deviceInfo() { return deviceInfo_; }
    const MicroInfo& deviceInfo() const { return deviceInfo_; }
    PeerCapability::p2pEncryption_t encryption() const { return encryption_; }

private:
    std::string text_;
    boost::shared_ptr<Transceiver> transceiver_;
    state_t state_;
    boost::shared_ptr<uint32_t> handle_;
    // An event code: -1 until the race ends, then 0 or the failure.
    int32_t reason_;
    MicroInfo deviceInfo_;
    boost::shared_ptr<UZarvoConnection> legacyLink_;
    PeerCapability::p2pEncryption_t encryption_;
};

} // namespace zarvo
