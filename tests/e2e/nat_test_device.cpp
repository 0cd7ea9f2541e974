/*
 * Plays the device's side of a NAT scenario on one UDP socket. It learns the socket's public
 * endpoint by STUN, announces itself to the controller, answers the handshake and then runs a
 * framing over a direct and a relay transceiver until its time is up. The steps depend on each
 * other: the public endpoint goes into the handshake context before a request is analysed, and the
 * transceivers take their identifiers and the peer's endpoints from that context after the
 * handshake. The device's setup travels as one text of space-separated fields.
 */
#include "nat_test_device.h"

#include "comm/fallback/fb_connection_context.h"
#include "comm/fallback/fb_connection_manager.h"
#include "comm/fallback/fb_connection_tcp.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/transceiverFB.h"
#include "comm/framing/transceiverUDP.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facade.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "support/capability_rewrite.h"
#include "support/handshake_peers.h"
#include "support/stream_responder.h"
#include "util/ipxdata.h"
#include "util/stun/stun_message.h"
#include "util/udp_socket.h"

#include <boost/make_shared.hpp>

#include <future>
#include <iostream>
#include <sstream>
#include <thread>

namespace zarvo {

namespace {

using namespace std::chrono_literals;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
using SocketPtr = std::shared_ptr<udp::socket>;

const uint8_t CP_REQ_SP = 11;
const uint32_t SERVER_PART = 0x5A00;
// Goes into the device's own endpoint data where the setup says its NAT is symmetric; 0 goes there
// otherwise.
const uint8_t SYMMETRIC_NAT = 7;
// Tries of each request before the device gives up.
const int TRIES = 10;
// How long one receive waits, and so the pace of resending. The STUN query ends after at most
// about 10 x 500 ms = 5 s, while the announcements to the controller go on until the deadline.
const auto RESEND = 500ms;

struct Datagram
{
    Bytes bytes;
    UdpEndpoint from;
};

// One datagram, or none after the limit (the receive is cancelled and
// awaited, so the socket has no receive pending afterwards).
bool receiveWithin(udp::socket& socket, Datagram& datagram, std::chrono::milliseconds limit)
{
    // Shared with the completion handler, so that the buffer and the sender's endpoint stay valid
    // for as long as the receive may write to them.
    struct Pending
    {
        // Larger than the largest UDP payload, so no datagram is cut short.
        std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
        UdpEndpoint from;
        std::promise<size_t> length;
    };
    const auto pending = std::make_shared<Pending>();
    std::future<size_t> done = pending->length.get_future();
    socket.async_receive_from(boost::asio::buffer(pending->buffer), pending->from,
                              [pending](const boost::system::error_code& error, size_t length) {
                                  // An error, the cancellation included, counts as length 0. The
                                  // promise is therefore fulfilled on each outcome, and an empty
                                  // datagram looks the same as none.
                                  pending->length.set_value(error ? 0 : length);
                              });
    // The calling thread blocks on the future, so another thread has to run the socket's io
    // service.
    if (done.wait_for(limit) != std::future_status::ready) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    }
    // After a cancel this waits for the handler to have run. A datagram that arrived just before
    // the cancel still completes with its length and is returned, not lost.
    const size_t length = done.get();
    datagram.bytes.assign(pending->buffer.begin(), pending->buffer.begin() + length);
    datagram.from = pending->from;
    return length > 0;
}

// Turns an IPv4-mapped IPv6 address into the plain IPv4 one and keeps the port; other endpoints
// pass unchanged.
UdpEndpoint v4(const UdpEndpoint& endpoint)
{
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return UdpEndpoint(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()),
                           endpoint.port());
    return endpoint;
}

// The socket's public endpoint as the STUN server sees it.
boost::optional<UdpEndpoint> publicEndpoint(udp::socket& socket, const UdpEndpoint& server)
{
    // Built once and sent again on each try, so a late answer to an earlier try still serves.
    const stun::StunMessage request = stun::StunMessageBindingRequest::create(false, false);
    for (int attempt = 0; attempt < TRIES; ++attempt) {
        boost::system::error_code ignored;
        socket.send_to(boost::asio::buffer(request.encode()), server, ignored);
        Datagram answer;
        stun::StunMessage message;
        if (!receiveWithin(socket, answer, RESEND) || !message.decode(answer.bytes))
            continue;
        // An answer without the mapped address falls through to the next try, as a timeout or an
        // undecodable answer does.
        for (const stun::StunAttribute& attribute : message.attributes_)
            if (attribute.type_ == stun::attributeXorMappedAddress)
                return stun::StunAttributeXorAddress::parse(attribute, message);
    }
    return boost::none;
}

// The device role's answer to the request with the micro-device and
// direct-UDP capabilities added, as a device reachable by rendezvous
// announces them.
Bytes announcingDirectUdp(const Bytes& answer)
{
    return withCapability(withCapability(answer, PeerCapability::MICRO_DEVICE, true), PeerCapability::DIRECT_UDP,
                          true);
}

// Fills in the context before the first request reaches it. The device's own certificate is loaded
// with its key, the user's without one.
boost::shared_ptr<FacadeContextSP_CP> deviceContext(const NatDeviceSetup& setup, const IPXdata& own)
{
    auto context = boost::make_shared<FacadeContextSP_CP>(SERVER_PART, 0);
    context->cryptoContext_->localCertificate_ =
        Certificate::createFromFileWithKey(setup.certificatePath, setup.keyPath, "", true);
    context->cryptoContext_->remoteCertificate_ = Certificate::createFromFile(setup.userCertificatePath, true);
    context->ownIpx_ = own;
    context->stunServerEndpoint_ = setup.stun;
    context->gateway_ = setup.gateway;
    context->websocketUrl_ = setup.websocketUrl;
    context->setMicroCryptoCode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    return context;
}

// Announces the device to the controller until a forwarded request
// arrives, then answers until the connect request is answered.
bool answerHandshake(udp::socket& socket, FacadeContextSP_CP& context, const UdpEndpoint& controller,
                     std::chrono::steady_clock::time_point end)
{
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    // Set by the first datagram of any kind, also one that is refused afterwards; from then on the
    // device stops announcing itself and only answers.
    bool heard = false;
    while (std::chrono::steady_clock::now() < end) {
        boost::system::error_code ignored;
        if (!heard)
            socket.send_to(boost::asio::buffer(hello), controller, ignored);
        Datagram request;
        if (!receiveWithin(socket, request, RESEND))
            continue;
        heard = true;
        // The context sees the sender in plain IPv4 form, while the answer below goes to the
        // endpoint exactly as the socket reported it.
        const auto packet = onWire(request.bytes, Endpoint(v4(request.from)));
        const auto accepted = context.analyse(packet);
        std::cout << "device: request of type " << unsigned(packet->type()) << " from " << request.from
                  << (accepted ? " accepted" : " refused") << std::endl;
        // A refused request gets no answer; the loop waits for the next one until the deadline.
        if (!accepted)
            continue;
        Bytes answer = bytesOf(context.factorySender(accepted));
        if (packet->type() == CP_REQ_SP)
            answer = announcingDirectUdp(answer);
        socket.send_to(boost::asio::buffer(answer), request.from, ignored);
        // Checked only after the send, so the answer that completes the connect has been handed to
        // the socket before the loop ends.
        if (context.state_ == FacadeContextSP_CP::CONNECTED_TO_CP)
            return true;
    }
    return false;
}

} // namespace

// The order of the fields must match parse(). Fields are split at white space, so none may contain
// any, and only the last, the websocket URL, may be empty: an empty one earlier would shift those
// after it.
std::string NatDeviceSetup::text() const
{
    std::ostringstream out;
    out << stun.address() << ' ' << stun.port() << ' ' << controller.address() << ' ' << controller.port() << ' '
        << gateway.address() << ' ' << gateway.port() << ' ' << privateAddress << ' ' << certificatePath << ' '
        << keyPath << ' ' << userCertificatePath << ' ' << symmetric << ' ' << websocketUrl;
    return out.str();
}

NatDeviceSetup NatDeviceSetup::parse(const std::string& text)
{
    std::istringstream in(text);
    std::string stunAddress, controllerAddress, gatewayAddress, privateText;
    unsigned stunPort = 0, controllerPort = 0, gatewayPort = 0;
    NatDeviceSetup setup;
    in >> stunAddress >> stunPort >> controllerAddress >> controllerPort >> gatewayAddress >> gatewayPort >>
        privateText >> setup.certificatePath >> setup.keyPath >> setup.userCertificatePath >> setup.symmetric >>
        setup.websocketUrl;
    // Address errors are not reported: a malformed address becomes a default-constructed one.
    boost::system::error_code ignored;
    setup.stun = UdpEndpoint(boost::asio::ip::make_address(stunAddress, ignored), uint16_t(stunPort));
    setup.controller = UdpEndpoint(boost::asio::ip::make_address(controllerAddress, ignored), uint16_t(controllerPort));
    setup.gateway = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(gatewayAddress, ignored),
                                                   uint16_t(gatewayPort));
    setup.privateAddress = boost::asio::ip::make_address(privateText, ignored);
    return setup;
}

// Returns an empty string after a full run, otherwise the reason it stopped. The life counts from
// here, so the STUN query and the handshake use up part of it.
std::string NatTestDevice::serve(const NatDeviceSetup& setup, std::chrono::seconds life)
{
    const auto end = std::chrono::steady_clock::now() + life;
    // Shared with the direct transceiver later, so that its packets leave from the port whose
    // public mapping the STUN server reported. Another socket would get a mapping of its own.
    const auto socket = std::make_shared<udp::socket>(ZarvoIoServiceSingleton::instancePtr());
    boost::system::error_code error;
    if (socket->open_ipv4(error) || socket->bind_port(0, error))
        return "cannot open the device's UDP socket: " + error.message();
    const auto mapped = publicEndpoint(*socket, setup.stun);
    if (!mapped)
        return "no answer from the STUN server";
    // The system chose the port at the bind to 0, so it is read back here to form the private
    // endpoint.
    const UdpEndpoint own(setup.privateAddress, socket->local_endpoint(error).port());
    const IPXdata ownIpx(own, v4(*mapped), setup.symmetric ? SYMMETRIC_NAT : 0);
    const auto context = deviceContext(setup, ownIpx);
    if (!answerHandshake(*socket, *context, setup.controller, end))
        return "the handshake did not complete";
    // The device's framing races its rendezvous against the relay as the
    // client's does; the streams the client opens over it are echoed.
    ScopedStreamResponder echo(StreamService::echoing());
    const auto relayWorker = ZarvoIoService::createStarted("NAT_DEVICE_FB", 1);
    const auto relays = FallbackConnectionManager::create();
    // The session identifier and the gateway's connection identifier are read here, after the
    // handshake has completed.
    const auto relayContext = FallbackConnectionContext::createTcpContext(
        context->nsi_, context->gwConnId(), setup.gateway, FB_PEER_SERVER, context->cryptoContext_);
    relayContext->encrypted = false;
    const auto relay = TransceiverFB::create(
        "nat-device-relay", {FallbackConnectionTCP::create(relayWorker, relayContext, relays)}, true);
    const auto direct = TransceiverUDP::createOnSocket("nat-device-udp", socket, context->nsi_.sp, true, ownIpx,
                                                       context->peerIpx_);
    // The key is set up before the framing gets its crypto helper, which is made from the same
    // context.
    context->cryptoContext_->initSharedKey(false);
    auto framing =
        PacketFraming::create("nat-device", false, CryptoHelper::createStdHelper(context), direct, relay, nullptr);
    // The device's run ends at its deadline, whatever the client does.
    std::this_thread::sleep_until(end);
    // Read before the close, so the log shows the path in use at the end of the run.
    std::cout << "device: framing type " << framing->framingType() << std::endl;
    // The framing closes before the relay connections beneath it. The echo responder was declared
    // earlier than the framing and so outlives it.
    framing->framingClose();
    relays->close_all();
    return {};
}

} // namespace zarvo
