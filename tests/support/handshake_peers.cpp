/*
 * Plays both ends of a connect handshake in one process, without sockets. Each message is turned
 * into bytes and wrapped as a packet from the other side's endpoint, so the receiving context
 * parses it as it would from the network. The peers share fixture certificates that are loaded
 * once. State lives in the two contexts, so the steps have to run in the order of the exchange:
 * request, answer, connect request, final answer.
 */
#include "support/handshake_peers.h"

#include "comm/handshake/facade.h"
#include "support/crypto_fixtures.h"
#include "support/stun_responder.h"
#include "util/ipxdata.h"

namespace zarvo {

namespace {

using zarvo_test::udpEndpoint;

std::shared_ptr<Certificate> withKey(const std::string& cert, const std::string& key)
{
    return Certificate::createFromFileWithKey(cert, key, CryptoFixtures::password(), true);
}

} // namespace

const HandshakeIdentities& handshakeIdentities()
{
    // Loaded on the first call and shared from then on; the initialisation of a local static is
    // thread-safe, so tests may call this from several threads.
    static const HandshakeIdentities identities = [] {
        const CryptoFixtures& fx = CryptoFixtures::get();
        HandshakeIdentities made;
        made.user = withKey(fx.userCert, fx.userKey);
        made.userPublic = Certificate::createFromFile(fx.userCert, true);
        made.device = withKey(fx.deviceCert, fx.deviceKey);
        made.devicePublic = Certificate::createFromFile(fx.deviceCert, true);
        return made;
    }();
    return identities;
}

Bytes bytesOf(const boost::shared_ptr<Facade>& message)
{
    // A null message, or one without a transmit buffer, becomes empty bytes and not a crash, so a
    // failed step travels on as an empty packet.
    const auto buffer = message ? message->getTransmitBuffer() : nullptr;
    return buffer ? Bytes(buffer->start(), buffer->start() + buffer->size()) : Bytes();
}

std::shared_ptr<Packet> onWire(const Bytes& bytes, const Endpoint& from)
{
    return std::make_shared<Packet>(gsl::span<const uint8_t>(bytes.data(), bytes.size()), from);
}

std::shared_ptr<Packet> onWire(const boost::shared_ptr<Facade>& message, const Endpoint& from)
{
    return onWire(bytesOf(message), from);
}

HandshakePeers::HandshakePeers(CryptoContext::code_t deviceDataCode)
    : clientEndpoint(udpEndpoint("127.0.0.1", 40001)), deviceEndpoint(udpEndpoint("127.0.0.1", 5566)),
      client(new FacadeContextCP_SP(0x11223344, 2, false)),
      device(new FacadeContextSP_CP(0x55667788, 0))
{
    const HandshakeIdentities& ids = handshakeIdentities();
    // The client is given only its own identity here, while the device also gets the user's public
    // certificate; clientTakes fills in the client's remote certificate from the answer.
    client->cryptoContext_->localCertificate_ = ids.user;
    client->ownIpx_ = IPXdata(udpEndpoint("192.168.1.10", 40001), udpEndpoint("203.0.113.7", 50001), 4);

    device->cryptoContext_->localCertificate_ = ids.device;
    device->cryptoContext_->remoteCertificate_ = ids.userPublic;
    device->ownIpx_ = IPXdata(udpEndpoint("10.1.2.3", 5570), udpEndpoint("198.51.100.9", 6000), 5);
    device->stunServerEndpoint_ = udpEndpoint("192.0.2.1", 3478);
    device->gateway_ = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.44"), 443);
    device->websocketUrl_ = "wss://relay.example.invalid/ws";
    device->microInfo_[MicroInfo::microVERSION] = "4.3.0";
    device->microInfo_[MicroInfo::microURL] = "http://device.example.invalid/";
    // Zero leaves the device context's own crypto code in place.
    if (deviceDataCode != 0)
        device->setMicroCryptoCode(deviceDataCode);
}

boost::shared_ptr<Facade> HandshakePeers::clientRequest()
{
    return client->factoryCpReqSpRequest(PayloadSPId::URL, "device.example.invalid");
}

boost::shared_ptr<Facade> HandshakePeers::deviceAnswer(const boost::shared_ptr<Facade>& request)
{
    boost::shared_ptr<Facade> accepted = device->analyse(onWire(request, clientEndpoint));
    // A request that the device's analysis rejects gets no answer, and requireAnswer stays as it
    // was.
    if (!accepted)
        return {};
    boost::shared_ptr<Facade> answer = device->factorySender(accepted);
    // Keeps the first answer that was made. In connect() the device answers twice, and this stays
    // the one to the opening request.
    if (!requireAnswer)
        requireAnswer = answer;
    return answer;
}

boost::shared_ptr<Facade> HandshakePeers::clientTakes(const Bytes& answer)
{
    return clientTakes(onWire(answer, deviceEndpoint));
}

boost::shared_ptr<Facade> HandshakePeers::clientTakes(const std::shared_ptr<Packet>& answer)
{
    // Read before analyse, which may move the state on. Only an answer that is accepted while the
    // client waits for this response, and leaves it waiting, supplies the device's certificate;
    // without a CERT payload the remote certificate is reset to null.
    const int before = client->state_;
    boost::shared_ptr<Facade> taken = client->analyse(answer);
    if (taken && before == FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP &&
        client->state_ == FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP) {
        std::shared_ptr<Payload> cert = clearPayload(*taken->packet(), Payload::CERT);
        client->cryptoContext_->remoteCertificate_ = cert ? cert->getCert() : nullptr;
    }
    return taken;
}

boost::shared_ptr<Facade> HandshakePeers::clientTakes(const boost::shared_ptr<Facade>& answer)
{
    // Goes through the bytes, so the client parses its own message and never shares the device's
    // object.
    return clientTakes(bytesOf(answer));
}

boost::shared_ptr<Facade> HandshakePeers::toConnectRequest()
{
    // Nothing is checked between the steps: if the device refuses, its missing answer reaches the
    // client as an empty packet, and whatever the client's analysis returns goes to factorySender.
    boost::shared_ptr<Facade> response = clientTakes(deviceAnswer(clientRequest()));
    return client->factorySender(response);
}

boost::shared_ptr<Facade> HandshakePeers::connect()
{
    // Completes the second round trip; the result is the client's reading of the device's answer
    // to the connect request, or null when its analysis gives none.
    return clientTakes(deviceAnswer(toConnectRequest()));
}

} // namespace zarvo
