// The LAN test device, composed from the test fixtures: the LAN test device
// answers discovery and the connect exchanges on its port; the client's
// data-phase packets on that port go to a device-role packet framing (with
// keep-alive) keyed from the last exchange, whose streams the stream
// responder serves, and whose requests an RPC answerer may serve. Each
// session identifier has a data phase of its own, so that the late packets
// of a closed session never disturb the next one; a data phase ends at its
// keep-alive time-out or with the device.
#pragma once

#include "comm/framing/framingpacket.h"
#include "test_device/device_rpc_answerer.h"
#include "comm/packet/nsi.h"
#include "support/handed_datagram_transceiver.h"
#include "support/lan_test_device.h"
#include "support/stream_responder.h"

#include <boost/shared_ptr.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo_test {

class TestDevice
{
public:
    // Announces the unencrypted and the pre-shared-key exchange, the latter
    // under the key. A discovery port of 0 lets the system choose one.
    TestDevice(const std::string& deviceId, const zarvo::StreamService& streams, uint16_t discoveryPort = 0,
               const std::array<uint8_t, 16>& key = LanTestDevice::testKey());
    ~TestDevice();
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;

    LanTestDevice& lan() { return lan_; }
    // Announces these info items beside the two exchanges.
    void announce(const zarvo::MicroInfo& items);
    // Answers RPC requests from now on, from the fixture's values.
    const DeviceRpcAnswerer& answerRpc(const std::string& interfaceXml, const std::string& fixtureJson);
    uint16_t discoveryPort() const { return lan_.endpoint(LanTestDevice::discoveryPort).port(); }
    // How many data phases began, and how many have not ended yet.
    int dataPhases();
    size_t openDataPhases();
    // Goes silent as a device that lost its power: it neither answers nor
    // closes anything, so the client learns it only from its keep-alive.
    void powerOff() { poweredOff_ = true; }
    // Sends hostile datagrams from its port to the client of the data phase
    // that began last: random bytes, and the packets it sent last with one byte
    // changed, cut short, or unchanged (a replay). seed picks them.
    void spray(uint32_t seed);
    // From now on its data-phase packets carry their CRYPTO payload under a
    // code that no side knows, their integrity tag still valid under the
    // session's code.
    void setUnknownDataCode(bool unknown) { unknownDataCode_ = unknown; }

private:
    // The client's part and the device's part of a session identifier.
    using SessionId = std::pair<uint32_t, uint32_t>;
    struct DataPhase
    {
        boost::shared_ptr<zarvo::HandedDatagramTransceiver> link;
        boost::shared_ptr<zarvo::PacketFraming> framing;
        // Which data phase of the device it is, counted from 1.
        int number = 0;
    };

    // Keeps a datagram of the client for its data phase.
    void received(const UdpEndpoint& from, std::vector<uint8_t> datagram);
    // After a batch of datagrams, on the receiving thread: the data phases
    // that were given some take them there.
    void handOverReceived();
    // Keys the data phase from the exchange that made it: under the
    // pre-shared key's session keys after a verified exchange, else unencrypted.
    boost::shared_ptr<zarvo::CryptoContext> dataPhaseContext();
    // Called under mutex_.
    DataPhase& startDataPhase(const UdpEndpoint& client, const zarvo::NSI& nsi);
    void forgetEndedDataPhases();
    void endOldestDataPhase();
    void send(std::vector<std::vector<uint8_t>>& datagrams, const UdpEndpoint& to,
              const boost::shared_ptr<zarvo::CryptoContext>& context);
    // Rewrites the code of the datagram's CRYPTO payload and seals it again
    // under the data phase's context.
    static void giveUnknownDataCode(std::vector<uint8_t>& datagram, zarvo::CryptoContext& context);
    void endDataPhases();

    zarvo::ScopedStreamResponder streams_;
    std::mutex mutex_;
    std::map<SessionId, DataPhase> dataPhases_;
    int startedDataPhases_ = 0;
    // The links given datagrams since the last hand-over, each once.
    std::vector<boost::shared_ptr<zarvo::HandedDatagramTransceiver>> receivedBy_;
    std::atomic<bool> poweredOff_{false};
    std::atomic<bool> unknownDataCode_{false};
    // Apart from mutex_, which is held while a data phase ends and its
    // framing sends its last packets.
    std::mutex sentMutex_;
    // The client of the data phase that began last.
    UdpEndpoint client_;
    // The latest datagrams the device sent, the material of a spray.
    std::deque<std::vector<uint8_t>> sent_;
    std::unique_ptr<DeviceRpcAnswerer> rpc_;
    // Last, so that its receiving thread ends before the rest goes.
    LanTestDevice lan_;
};

} // namespace zarvo_test
