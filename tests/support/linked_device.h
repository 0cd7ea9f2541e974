// The device's end of a packet framing test: a CryptoHelper in the
// responder role over one end of a FakeTransceiver pair. It opens what the
// framing sent and answers with protected packets, bare notifications (as
// devices send them, without an integrity tag) or raw bytes.
#pragma once

#include "comm/handshake/cryptohelper.h"
#include "comm/packet/payload.h"
#include "support/fake_transceiver.h"

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace zarvo {

class CryptoContext;

// A client helper on the initiator and a device helper on the responder
// context of one session: 0x230A from one key, or 0x000A.
std::pair<boost::shared_ptr<CryptoHelper>, boost::shared_ptr<CryptoHelper>> aesHelperPair();
std::pair<boost::shared_ptr<CryptoHelper>, boost::shared_ptr<CryptoHelper>> nullHelperPair();

class DevicePeer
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

    DevicePeer(const boost::shared_ptr<CryptoHelper>& helper, const boost::shared_ptr<FakeTransceiver>& end);

    // Waits for the next packet the framing sent and opens it.
    bool receive(Received& out, std::chrono::milliseconds wait);
    // Opens packet bytes the framing made; false when they do not open.
    bool open(const Bytes& bytes, Received& out);

    // A protected DATA packet; seq overrides the helper's counter when given.
    Bytes seal(uint16_t tag, const Bytes& data, const uint16_t* seq = nullptr,
               const Payloads::List& extra = Payloads::List());
    void send(uint16_t tag, const Bytes& data, const uint16_t* seq = nullptr,
              const Payloads::List& extra = Payloads::List());
    // A DATA packet holding only a NOTIFY payload, with no integrity tag.
    void sendNotification(uint32_t code, uint16_t tag = 0);
    void sendRaw(const Bytes& bytes);

    CryptoHelper& helper() { return *helper_; }

private:
    boost::shared_ptr<CryptoHelper> helper_;
    boost::shared_ptr<FakeTransceiver> end_;
};

} // namespace zarvo
