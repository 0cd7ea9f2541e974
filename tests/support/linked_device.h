// The device at the far end of a fake transceiver pair, for packet framing
// tests: a crypto helper in the responder role that opens what the framing
// sent and answers with protected packets, bare notifications or raw bytes.
#pragma once

#include "comm/handshake/cryptohelper.h"
#include "comm/packet/payload.h"
#include "support/fake_transceiver.h"

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zarvo {

class PacketFraming;

// A client framing over a fake transceiver joined to the device's end, the
// transceiver connecting at once, as the framing's first choice or as its
// relay.
struct LinkedFraming
{
    boost::shared_ptr<FakeTransceiver> client;
    boost::shared_ptr<FakeTransceiver> deviceEnd;
    boost::shared_ptr<PacketFraming> framing;
};
LinkedFraming linkedFraming(const std::string& name, const boost::shared_ptr<CryptoHelper>& clientHelper,
                            FakeTransceiver::Settings settings = {}, bool asRelay = false);

class LinkedDevice
{
public:
    typedef std::vector<uint8_t> Bytes;

    struct Received
    {
        uint16_t tag = 0;
        uint16_t seq = 0;
        uint8_t retrans = 0;
        Bytes data;
    };

    LinkedDevice(const boost::shared_ptr<CryptoHelper>& helper, const boost::shared_ptr<FakeTransceiver>& end);

    // Waits for the next packet the framing sent and opens it.
    bool receive(Received& out, std::chrono::milliseconds wait);
    // Opens packet bytes the framing made; false when they do not open.
    bool open(const Bytes& bytes, Received& out);
    // The data of every control message among packets the framing made.
    std::vector<Bytes> controlMessages(const std::vector<Bytes>& packets);

    // A protected DATA packet; seq overrides the helper's counter when given.
    Bytes seal(uint16_t tag, const Bytes& data, const uint16_t* seq = nullptr,
               const Payloads::List& extra = Payloads::List());
    void send(uint16_t tag, const Bytes& data, const uint16_t* seq = nullptr,
              const Payloads::List& extra = Payloads::List());
    void sendNotification(uint32_t code);
    void sendRaw(const Bytes& bytes);

private:
    boost::shared_ptr<CryptoHelper> helper_;
    boost::shared_ptr<FakeTransceiver> end_;
};

} // namespace zarvo
