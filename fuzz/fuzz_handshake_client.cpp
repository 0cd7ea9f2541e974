// Fuzz target: the answers of a connect handshake as the client's state
// machine receives them. A real device role answers in-process; the first
// byte chooses which answer is fuzzed (bit 0: the CP_CONN_SP answer, after a
// sound first exchange; else the CP_REQ_SP answer) and how (bit 1: the rest
// of the input is the answer itself; else it is a list of edits of the
// device's real answer, each a 16-bit offset and a byte to XOR there, an
// offset past the end cutting the answer there). The state machine must
// keep its rules: an answer it drops changes no state, an answer it takes
// leads only to the states that answer can lead to, the error state is
// final, and the real answer unedited is taken. Runs in a network namespace
// of its own (root only; otherwise every input is skipped).
// Any broken promise aborts.
#include "fuzz_identity.h"
#include "packet_fuzz_entry.h"
#include "private_network.h"

#include "comm/handshake/facade.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/packet.h"
#include "util/ipxdata.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace zarvo;
typedef std::vector<uint8_t> Bytes;
typedef FacadeContextCP_SP Client;

enum Mode : uint8_t { CONNECT_ANSWER = 1, RAW = 2 };
constexpr size_t editLength = 3;

using zarvo_fuzz::check;

boost::asio::ip::udp::endpoint udp(const char* address, uint16_t port)
{
    return boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), port);
}

struct Identities
{
    zarvo_fuzz::Identity user = zarvo_fuzz::makeIdentity("User One", "user@example.invalid");
    zarvo_fuzz::Identity device = zarvo_fuzz::makeIdentity("device.example.invalid", "device@example.invalid");
};

const Identities& identities()
{
    static const Identities made;
    return made;
}

Bytes bytesOf(const boost::shared_ptr<Facade>& message)
{
    const auto buffer = message ? message->getTransmitBuffer() : nullptr;
    return buffer ? Bytes(buffer->start(), buffer->start() + buffer->size()) : Bytes();
}

std::shared_ptr<Packet> onWire(const Bytes& bytes, const Endpoint& from)
{
    return std::make_shared<Packet>(gsl::span<const uint8_t>(bytes.data(), bytes.size()), from);
}

// The client and a device role that answers it, as the connect automaton
// and a device would run them.
class Exchange
{
public:
    Exchange() : client(new Client(0x11223344, 2, false)), device_(new FacadeContextSP_CP(0x55667788, 0))
    {
        client->cryptoContext_->localCertificate_ = identities().user.withKey;
        client->ownIpx_ = IPXdata(udp("192.168.1.10", 40001), udp("203.0.113.7", 50001), 4);
        device_->cryptoContext_->localCertificate_ = identities().device.withKey;
        device_->cryptoContext_->remoteCertificate_ = identities().user.publicOnly;
        device_->ownIpx_ = IPXdata(udp("10.1.2.3", 5570), udp("198.51.100.9", 6000), 5);
        device_->stunServerEndpoint_ = udp("192.0.2.1", 3478);
        device_->gateway_ = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.44"), 443);
        device_->websocketUrl_ = "wss://relay.example.invalid/ws";
        device_->microInfo_[MicroInfo::microVERSION] = "4.3.0";
    }

    boost::shared_ptr<Facade> request() { return client->factoryCpReqSpRequest(PayloadSPId::URL, "device.example.invalid"); }

    Bytes deviceAnswer(const boost::shared_ptr<Facade>& request)
    {
        const boost::shared_ptr<Facade> accepted = device_->analyse(onWire(bytesOf(request), clientEndpoint_));
        return accepted ? bytesOf(device_->factorySender(accepted)) : Bytes();
    }

    // After an accepted CP_REQ_SP answer the client takes the device's
    // certificate, as the connect automaton does once it has verified it.
    boost::shared_ptr<Facade> clientTakes(const Bytes& answer)
    {
        const int before = client->state_;
        boost::shared_ptr<Facade> taken = client->analyse(onWire(answer, deviceEndpoint_));
        if (taken && before == Client::AWAIT_co_CP_REQ_SP_RSP && client->state_ == Client::AWAIT_co_CP_REQ_SP_RSP) {
            const std::shared_ptr<Payload> cert = clearPayload(*taken->packet(), Payload::CERT);
            client->cryptoContext_->remoteCertificate_ = cert ? cert->getCert() : nullptr;
        }
        return taken;
    }

    boost::shared_ptr<Client> client;

private:
    const Endpoint clientEndpoint_{udp("127.0.0.1", 40001)};
    const Endpoint deviceEndpoint_{udp("127.0.0.1", 5566)};
    boost::shared_ptr<FacadeContextSP_CP> device_;
};

Bytes edited(Bytes answer, const uint8_t* edits, size_t size)
{
    for (size_t at = 0; at + editLength <= size; at += editLength) {
        const size_t offset = size_t(edits[at] << 8 | edits[at + 1]);
        if (offset >= answer.size()) {
            answer.resize(offset % (answer.size() + 1));
            continue;
        }
        answer[offset] ^= edits[at + 2];
    }
    return answer;
}

// What taking or dropping one answer may do to the state machine. A packet
// with the expected sequence number while no request is outstanding is an
// inconsistency that ends the handshake although it is dropped.
void checkStep(int before, int after, bool taken, bool connectAnswer)
{
    if (before == Client::ERROR_CP_SP || !taken) {
        check(after == before || (before == Client::CONNECTED_TO_SP && after == Client::ERROR_CP_SP));
        return;
    }
    check(after == Client::ERROR_CP_SP ||
          after == (connectAnswer ? Client::CONNECTED_TO_SP : Client::AWAIT_co_CP_REQ_SP_RSP));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An answer may configure a syslog host, which must not be reachable.
    if (size == 0 || !zarvo_fuzz::enterPrivateNetworkOnce("fuzz_handshake_client"))
        return 0;
    zarvo_fuzz::prepareProcessOnce();
    const bool connectAnswer = (data[0] & CONNECT_ANSWER) != 0;
    Exchange exchange;
    Client& client = *exchange.client;
    Bytes answer = exchange.deviceAnswer(exchange.request());
    if (connectAnswer) {
        const boost::shared_ptr<Facade> response = exchange.clientTakes(answer);
        check(response != nullptr);
        answer = exchange.deviceAnswer(client.factorySender(response));
    }
    check(!answer.empty());
    const bool unedited = (data[0] & RAW) == 0 && size == 1;
    if ((data[0] & RAW) != 0)
        answer.assign(data + 1, data + size);
    else
        answer = edited(answer, data + 1, size - 1);

    const int before = client.state_;
    const bool taken = exchange.clientTakes(answer) != nullptr;
    checkStep(before, client.state_, taken, connectAnswer);
    if (unedited)
        check(taken && client.state_ == (connectAnswer ? Client::CONNECTED_TO_SP : Client::AWAIT_co_CP_REQ_SP_RSP));

    // The same answer again, as a resend arrives.
    const int second = client.state_;
    const bool takenAgain = exchange.clientTakes(answer) != nullptr;
    checkStep(second, client.state_, takenAgain, connectAnswer);
    return 0;
}
