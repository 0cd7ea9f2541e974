/*
 * Builds and checks the two request and response pairs by which a client and a device prove
 * themselves and agree on a key. The device answers the first request with its certificate and a
 * random challenge; the client then sends a key seed and the signed challenge, and both sides form
 * the key from seed, then challenge. Accepted connect messages end in a keyed hash, for which
 * builder and parser must feed the same pieces in the same order. The context carries key
 * material, negotiated version and last sent message between the steps. A failed build sets no
 * packet; a failed parse leaves valid_ unset.
 */
#include "comm/handshake/facadeconnect.h"

#include "base/configuration.h"
#include "base/log.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadverify.h"
#include "comm/packet/payloadversion.h"
#include "crypto/keyedhash.h"
#include "crypto/random.h"
#include "util/program_version.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>

ZARVO_LOG_MODULE(PROTOCOL);
// Takes the errors about the device's own missing certificate and about a sent message that can't
// be found again, as opposed to those about a packet's contents.
ZARVO_LOG_EXTRA_MODULE(facadeLog, FACADE);

namespace zarvo {

namespace {

// Signed together with the controller's challenge, so that the signature
// cannot be taken for one over anything else.
const char clientMarker[] = "ZarvoClientSigningChallengeFromServerIs:";
// sizeof also counts the closing zero byte, 41 in all, so one is taken off and only the 40
// characters are signed and compared.
const size_t clientMarkerLength = sizeof clientMarker - 1;
static_assert(clientMarkerLength == 40, "the marker is 40 bytes on the wire");

// The challenge the device hands out in its CP_REQ_SP answer.
const size_t challengeLength = 32;

// The labels that end the client's and the server's verification values.
const char clientLabel[] = "Zarvo Client";
// Differs from clientLabel so that the value of a request can't pass as the value of a response.
// Builder and parser of a message must complete the hash with the same label.
const char serverLabel[] = "Zarvo Server";

// Role, major, minor, capability type, bits and mask.
const size_t versionBlockLength = 18;

// What a refused protocol version is answered with: the lowest and highest
// versions this side speaks.
const uint8_t supportedVersions[] = {Header::currentVersion, Header::currentVersion};

bool hasNoCertificate(const std::shared_ptr<Certificate>& certificate)
{
    return !certificate || certificate->isEmpty();
}

// The payload inside the given CRYPTO payload; empty when it is elsewhere.
std::shared_ptr<Payload> payloadInside(const Packet& packet, Payload::type_t type,
                                       const std::shared_ptr<Payload>& crypto, bool* elsewhere = nullptr)
{
    std::shared_ptr<Payload> container;
    std::shared_ptr<Payload> payload = packet.getPayload(type, container);
    // True only when the payload exists but sits in another container or in the clear, where
    // container is null. A payload that is absent altogether gives false, which lets the caller
    // tell "missing" from "misplaced".
    if (elsewhere)
        *elsewhere = payload && container != crypto;
    return payload && container == crypto ? payload : std::shared_ptr<Payload>();
}

// n and bytes may be used only after a true result; a null payload is caught first, so callers can
// pass a lookup's result straight in.
bool readNonce(const std::shared_ptr<Payload>& payload, size_t& n, const uint8_t*& bytes)
{
    return payload && payload->getNonce(&n, &bytes) && bytes;
}

// The CRYPTO payload at the index, when it is not nested in another.
std::shared_ptr<Payload> clearCrypto(const Packet& packet, int index)
{
    // The index counts CRYPTO payloads in packet order. The connect request relies on this: index
    // 0 is the encrypted payload and index 1 the signed one, as the builder inserts them.
    std::shared_ptr<Payload> container;
    std::shared_ptr<Payload> crypto = packet.getPayload(Payload::CRYPTO, container, index);
    return container ? std::shared_ptr<Payload>() : crypto;
}

// The verification value the peer put at the end of a connect message.
bool readVerification(const Packet& packet, const uint8_t*& bytes, size_t& n)
{
    std::shared_ptr<Payload> verify = clearPayload(packet, Payload::VERIFY);
    if (verify && verify->getVerification(&bytes, &n) && bytes)
        return true;
    ZLOG_ERROR << "Client Hash missing or not acessible";
    return false;
}

// Both certificates, the client's first, only when both are there.
void appendCertificates(KeyedHash& hash, const std::shared_ptr<Certificate>& client,
                        const std::shared_ptr<Certificate>& device)
{
    // With one certificate missing neither is hashed, so both sides must agree on whether the pair
    // is known, or their hashes differ.
    if (!client || !device)
        return;
    hash.append(client->getDER().data(), client->getDER().size());
    hash.append(device->getDER().data(), device->getDER().size());
}

// The client's role, version and announced capabilities, from protocol
// version 2 on.
void appendVersionBlock(KeyedHash& hash, uint8_t protocolVersion, const ProgramVersion& client,
                        const PeerCapability& capabilities)
{
    if (protocolVersion < 2)
        return;
    // The block starts zeroed and is hashed at its full 18 bytes whatever the writes fill, so
    // field order and widths are part of the protocol: a changed one breaks verification against
    // the other side.
    std::array<uint8_t, versionBlockLength> block{};
    OBuffer out(block.data(), block.size());
    out.write(static_cast<uint8_t>(client.role()));
    out.write(client.version().getMajor());
    out.write(client.version().getMinor());
    out.write(capabilities.type());
    out.write(capabilities.bits());
    out.write(capabilities.mask());
    hash.append(block.data(), block.size());
}

// Must use the same arguments as the capability payload of the CP_REQ_SP request. The device
// hashes the set it was told then, so a client that hashes a different one fails verification from
// protocol version 2 on.
PeerCapability clientCapability(const FacadeContextConnect& context)
{
    return createCapability(context.asyncDialogue_, context.p2pEncryption_, true, 0, false, 0);
}

void logKey(const char* side, const CryptoContext& crypto)
{
    ZLOG_TRACE << "######## " << side << " KEY " << crypto.requiredKeyLength() << " 0x" << std::hex
               << crypto.dataCode_ << std::dec << ":\n"
               << BufPH(crypto.secretKey_.keyMaterial());
}

// Appends the challenge to the started key and completes the key material.
void completeKey(CryptoContext& crypto, const uint8_t* challenge, size_t n)
{
    // Relies on secretKey_ having been started with the seed by init(). Both sides append the same
    // challenge after the same seed, which is what makes their key material equal; the order can't
    // be swapped on one side alone.
    crypto.secretKey_.append(n, challenge);
    crypto.secretKey_.complete(crypto.requiredKeyLength());
}

// The code that answers a refused CP_REQ_SP request, or 0 for none.
uint32_t requireRefusalCode(FacadeContext::accessFailure_t failure)
{
    // A failure without a case here yields 0, and the caller then builds no answer at all. A new
    // failure that the client should hear about needs its own case.
    switch (failure) {
    case FacadeContext::ERROR_PROTOCOL_VERSION: return PayloadNotify::ERROR_PROTOCOL_VERSION;
    case FacadeContext::ERROR_CP_ACCESS: return PayloadNotify::ERROR_CP_ACCESS;
    case FacadeContext::ERROR_SP_CERTIFICATE: return PayloadNotify::ERROR_CP_CERTIFICATE;
    case FacadeContext::ERROR_UNKNOWN_MICRO: return PayloadNotify::ERROR_UNKNOWN_MICRO;
    case FacadeContext::ERROR_BAD_CERT_ID: return PayloadNotify::ERROR_BAD_CERT_ID;
    case FacadeContext::ERROR_ENCR_MISMATCH: return PayloadNotify::ERROR_ENCR_MISMATCH;
    case FacadeContext::ERROR_BUSY_MICRO: return PayloadNotify::ERROR_BUSY_MICRO;
    case FacadeContext::ERROR_MICRO_REATTACHING: return PayloadNotify::ERROR_MICRO_REATTACHING;
    case FacadeContext::ERROR_MICRO_SELF_SIGNED: return PayloadNotify::ERROR_MICRO_SELF_SIGNED;
    case FacadeContext::ERROR_CP_ACCESS_BS: return PayloadNotify::ERROR_CP_ACCESS_BS;
    default: return 0;
    }
}

// The code that answers a refused CP_CONN_SP request, or 0 for a failure
// this answer does not know.
uint32_t connectRefusalCode(FacadeContext::accessFailure_t failure)
{
    // Knows fewer failures than requireRefusalCode. Here 0 doesn't silence the answer: the caller
    // sends the general PayloadNotify::ERROR instead.
    switch (failure) {
    case FacadeContext::ERROR_CP_ACCESS: return PayloadNotify::ERROR_CP_ACCESS;
    case FacadeContext::ERROR_ENCR_MISMATCH: return PayloadNotify::ERROR_ENCR_MISMATCH;
    case FacadeContext::ERROR_BUSY_MICRO: return PayloadNotify::ERROR_BUSY_MICRO;
    case FacadeContext::ERROR_CP_ACCESS_BS: return PayloadNotify::ERROR_CP_ACCESS_BS;
    default: return 0;
    }
}

void insertAcceptedRequireAnswer(Packet& packet, FacadeContextSP_CP& context)
{
    // The challenge isn't kept in the context. checkSignedChallenge later reads it back from the
    // NONCE payload of the last sent message, so this answer must still be lastSent_ when the
    // connect request is parsed.
    std::array<uint8_t, challengeLength> challenge{};
    Random(true).random(challenge.data(), static_cast<int>(challenge.size()));
    packet.insertPayload(std::make_shared<PayloadCert>(context.cryptoContext_->localCertificate_));
    packet.insertPayload(std::make_shared<PayloadNonce>(challenge.size(), challenge.data()));
    // Unlike the client's announcement, this one passes the device's group and crypto code, so it
    // can carry the MICRO_DEVICE bit and an encryption code.
    packet.insertPayload(createCapabilityPayload(context.asyncDialogue_, context.p2pEncryption_,
                                                 true, context.group_, false,
                                                 context.microCryptoCode_));
    packet.insertPayload(std::make_shared<PayloadEP>(context.stunServerEndpoint_));
    for (const auto& entry : context.microInfo_)
        packet.insertPayload(std::make_shared<PayloadDescr>(entry.first, entry.second));
}

std::shared_ptr<Payload> connectAnswerCrypto(FacadeContextSP_CP& context, const IPXdata& deviceIpx)
{
    auto crypto = std::make_shared<PayloadCrypto>(context.cryptoContext_->cryptSPConnect_,
                                                  context.cryptoContext_);
    // No seed goes with the device's IPX, since the key seed comes from the client alone.
    crypto->insertPayload(std::make_shared<PayloadIPX>(deviceIpx, nullptr, 0));
    // The gateway is inserted without a condition, while the websocket variant and the syslog
    // settings go in only when the context has them. All share the one CRYPTO payload because the
    // client accepts IPX and GW only from inside it.
    crypto->insertPayload(std::make_shared<PayloadGW>(context.gateway_, 0, context.gatewayConnId_));
    if (!context.websocketUrl_.empty())
        crypto->insertPayload(
            std::make_shared<PayloadGWWS>(context.websocketUrl_, 0, context.gatewayConnId_));
    if (context.syslogConfig_)
        crypto->insertPayload(std::make_shared<PayloadSyslogConfig>(*context.syslogConfig_));
    return crypto;
}

} // namespace

// Starts from a fixed set of bits and then sets or clears the others from the arguments and the
// configuration. A group of 0 means no device group: MICRO_DEVICE and DIRECT_UDP are then not
// touched, and groupFlag has no effect.
PeerCapability createCapability(bool asyncDialogue, PeerCapability::p2pEncryption_t encryption,
                                bool clientMicro, FacadeContext::group_t group, bool groupFlag,
                                uint16_t encryptionCode)
{
    // Direct and relay connections, stream tags and the framing connect.
    const uint32_t always = 0x63;
    PeerCapability capabilities;
    capabilities.set(0, always, always);
    bool directOff = Configuration::instance->disableDirectConnection(false);
    if (group != 0) {
        capabilities.setCapability(PeerCapability::MICRO_DEVICE, true);
        capabilities.setCapability(PeerCapability::DIRECT_UDP, groupFlag);
        // Within a group, direct connections are also dropped when groupFlag is set or local
        // discovery is disabled. For example, group 1 with groupFlag true gives DIRECT_UDP on and
        // DIRECT off, even if the configuration allows direct connections.
        if (groupFlag || Configuration::instance->disableLocalDiscovery(false))
            directOff = true;
    }
    // 0 stands for "no code to announce", which is what the client passes.
    if (encryptionCode != 0)
        capabilities.addEncryptionCode(encryptionCode);
    capabilities.setCapability(PeerCapability::DIRECT, !directOff);
    capabilities.setCapability(PeerCapability::FALLBACK,
                               !Configuration::instance->disableFallback(false));
    capabilities.setCapability(PeerCapability::CLIENT_MICRO, clientMicro);
    // Both unencrypted modes announce the same bit, so the peer can't tell from it which of the
    // two was chosen.
    if (encryption == PeerCapability::P2P_UNENCRYPTED_DOMAIN ||
        encryption == PeerCapability::P2P_UNENCRYPTED)
        capabilities.setCapability(PeerCapability::NO_ENCRYPTION, true);
    if (asyncDialogue)
        capabilities.setCapability(PeerCapability::ASYNC, true);
    ZLOG_TRACE << "Created capabilities " << capabilityText(capabilities);
    return capabilities;
}

std::string capabilityText(const PeerCapability& capabilities)
{
    std::ostringstream os;
    capabilities.print(os);
    return os.str();
}

std::shared_ptr<PayloadCapability> createCapabilityPayload(
    bool asyncDialogue, PeerCapability::p2pEncryption_t encryption, bool clientMicro,
    FacadeContext::group_t group, bool groupFlag, uint16_t encryptionCode)
{
    auto payload = std::make_shared<PayloadCapability>();
    payload->setCapability(
        createCapability(asyncDialogue, encryption, clientMicro, group, groupFlag, encryptionCode));
    return payload;
}

// ---------------------------------------------------------------- CP_REQ_SP

FacadeImplCPRequireReq::FacadeImplCPRequireReq(FacadeContextCP_SP& context,
                                               PayloadSPId::type_t idType,
                                               const std::string& deviceId)
{
    // Every early return in this constructor comes before setPacket(), so the object is left
    // without a packet. The caller has to check for that before sending.
    if (deviceId.empty())
        return;
    // Uses the offered version, as no version has been agreed on before the first answer arrives.
    auto packet = std::make_shared<Packet>(context.offeredVersion_, Header::CP_REQ_SP, context.nsi_.cp);
    packet->insertPayload(std::make_shared<PayloadSPId>(idType, deviceId));
    const std::shared_ptr<Certificate>& certificate = context.cryptoContext_->localCertificate_;
    if (hasNoCertificate(certificate)) {
        ZLOG_ERROR << "No ClientPeer certificate found in context";
        return;
    }
    packet->insertPayload(std::make_shared<PayloadCert>(certificate));
    packet->insertPayload(std::make_shared<PayloadVersion>(ProgramVersion(ProgramVersion::CP)));
    // The device uses these capabilities in the connect hash, so clientCapability() has to build
    // the same set again later.
    packet->insertPayload(createCapabilityPayload(context.asyncDialogue_, context.p2pEncryption_,
                                                  true, 0, false, 0));
    if (packet->encode())
        setPacket(packet);
}

// Only checks that the packet is a CP_REQ_SP request with a device id and a certificate outside
// any CRYPTO payload. It doesn't judge the certificate or look the device up.
FacadeImplCPRequireReq::FacadeImplCPRequireReq(const std::shared_ptr<Packet>& packet,
                                               FacadeContext& context)
{
    if (!receivePck(context, packet, Header::CP_REQ_SP, false))
        return;
    if (!clearPayload(*packet, Payload::SP_ID)) {
        ZLOG_ERROR << "ServerPeer ID missing";
        return;
    }
    if (!clearPayload(*packet, Payload::CERT)) {
        ZLOG_ERROR << "ClientPeer Certificate is missing";
        return;
    }
    valid_ = true;
}

// Accepts either a refusal, marked by a clear NOTIFY, or a full answer with challenge and
// certificate.
FacadeImplCPRequireRsp::FacadeImplCPRequireRsp(const std::shared_ptr<Packet>& packet,
                                               FacadeContext& context)
{
    if (!receivePck(context, packet, Header::CP_REQ_SP, true))
        return;
    // A refusal carries neither challenge nor certificate, so it has to be recognised before those
    // are demanded. valid_ therefore means "well formed", not "access granted".
    if (clearPayload(*packet, Payload::NOTIFY)) {
        valid_ = true;
        return;
    }
    size_t n = 0;
    const uint8_t* challenge = nullptr;
    if (!readNonce(clearPayload(*packet, Payload::NONCE), n, challenge)) {
        ZLOG_ERROR << "Server Challenge Missing";
        return;
    }
    std::shared_ptr<Payload> certificate = clearPayload(*packet, Payload::CERT);
    // The payload being present isn't enough; it must also yield a certificate.
    if (!certificate || !certificate->getCert()) {
        ZLOG_ERROR << "Server Certificate missing";
        return;
    }
    valid_ = true;
}

FacadeImplCPRequireRsp::FacadeImplCPRequireRsp(FacadeContextSP_CP& context,
                                               const boost::shared_ptr<Facade>& request)
{
    // Checked before the access failure is looked at, so a device without a certificate builds no
    // answer, not even a refusal.
    if (hasNoCertificate(context.cryptoContext_->localCertificate_)) {
        ZLOG_VIA(facadeLog, LogMask::error) << "No ServerPeer certificate found in context";
        return;
    }
    if (!request || !request->packet())
        return;
    auto packet = std::make_shared<Packet>(context.protocolVersion_, *request->packet(),
                                           context.nsi_.sp);
    const FacadeContext::accessFailure_t failure = context.accessFailureCode_;
    // Three outcomes: the full answer, a NOTIFY with the mapped code, or no packet when
    // requireRefusalCode() returns 0. The code is also left in notifyCode_ for the context's
    // owner.
    if (failure == FacadeContext::NO_ACCESS_FAILURE) {
        insertAcceptedRequireAnswer(*packet, context);
    } else if (const uint32_t code = requireRefusalCode(failure)) {
        context.notifyCode_ = code;
        // Only a version refusal carries data, the two bytes of supportedVersions; for other
        // failures the length is 0 and the pointer null.
        const bool versionRefused = failure == FacadeContext::ERROR_PROTOCOL_VERSION;
        packet->insertPayload(std::make_shared<PayloadNotify>(
            code, versionRefused ? sizeof supportedVersions : 0,
            versionRefused ? supportedVersions : nullptr));
    } else {
        return;
    }
    // Added to refusals as well, so the client learns the device's version either way.
    packet->insertPayload(std::make_shared<PayloadVersion>(ProgramVersion(ProgramVersion::SP)));
    if (packet->encode())
        setPacket(packet);
}

// ---------------------------------------------------------------- CP_CONN_SP

FacadeImplCPConnectReq::FacadeImplCPConnectReq(FacadeContextCP_SP& context,
                                               const boost::shared_ptr<Facade>& response,
                                               const IPXdata& ownIpx)
{
    if (!response || !response->packet())
        return;
    size_t n = 0;
    const uint8_t* challenge = nullptr;
    // A refusal parses as a valid response too but has no challenge, so it ends here without a
    // packet.
    if (!readNonce(clearPayload(*response->packet(), Payload::NONCE), n, challenge))
        return;
    CryptoContext& crypto = *context.cryptoContext_;
    auto packet = std::make_shared<Packet>(context.protocolVersion_, Header::CP_CONN_SP,
                                           context.nsi_, context.seqI_, 0);

    auto encrypted = std::make_shared<PayloadCrypto>(crypto.cryptSPConnect_, context.cryptoContext_);
    // A fresh seed for every request built.
    crypto.secretKey_.init(0, nullptr, 0, nullptr);
    // The seed travels beside the client's IPX because the device must start its own key from the
    // same bytes.
    encrypted->insertPayload(
        std::make_shared<PayloadIPX>(ownIpx, crypto.secretKey_.initKey(), crypto.secretKey_.initSize()));
    if (!context.basestationAuth_.empty())
        encrypted->insertPayload(std::make_shared<PayloadBasestationAuth>(PayloadKeyValue::Pairs(
            context.basestationAuth_.begin(), context.basestationAuth_.end())));
    packet->insertPayload(encrypted);

    auto sign = std::make_shared<PayloadCrypto>(crypto.signSPConnect_, context.cryptoContext_);
    // The marker goes first and the challenge second; checkSignedChallenge reads the two nonces by
    // these positions.
    sign->insertPayload(std::make_shared<PayloadNonce>(
        clientMarkerLength, reinterpret_cast<const uint8_t*>(clientMarker)));
    sign->insertPayload(std::make_shared<PayloadNonce>(n, challenge));
    packet->insertPayload(sign);

    completeKey(crypto, challenge, n);
    logKey("CP", crypto);
    KeyedHash hash("CPcp", crypto.hashCode_, crypto.secretKey_, 0, 0);
    const size_t hashSize = KeyedHash::size(crypto.hashCode_);
    // Reserves room for the hash value and has to stay the last payload, because the hash covers
    // all bytes before the final hashSize ones.
    packet->insertPayload(std::make_shared<PayloadVerify>(hashSize));
    if (!packet->encode())
        return;
    // Client certificate first on both sides: here that is the local one, while the device passes
    // its remote one first.
    appendCertificates(hash, crypto.localCertificate_, crypto.remoteCertificate_);
    appendVersionBlock(hash, context.protocolVersion_, ProgramVersion(ProgramVersion::CP),
                       clientCapability(context));
    const std::shared_ptr<OBufferOwner>& out = packet->getOBuffer();
    // Leaves out the still unfilled value at the end. With a 500-byte message and a 32-byte hash,
    // for example, the first 468 bytes are covered, header and encoded payloads included.
    hash.append(out->start(), out->size() - hashSize);
    hash.complete(clientLabel);
    // setPacket() comes only after the value is in place, so a message without its verification
    // value is never handed on.
    if (packet->insertVerification(hash))
        setPacket(packet);
}

// Checks a client's connect request. With forwarder_ set it only requires the encrypted, signed
// and verification payloads to be present; otherwise it also matches the algorithms, starts the
// key from the client's seed, checks the signed challenge and verifies the hash.
FacadeImplCPConnectReq::FacadeImplCPConnectReq(const std::shared_ptr<Packet>& packet,
                                               FacadeContext& context)
{
    CryptoContext& crypto = *context.cryptoContext_;
    const bool forwarder = crypto.forwarder_;
    // Goes in with no start and the size of the hash value; receivePck() sets it to the received
    // bytes that the hash is computed over. A forwarder verifies nothing and passes null.
    BufAccess region(static_cast<const uint8_t*>(nullptr), KeyedHash::size(crypto.hashCode_));
    if (!receivePck(context, packet, Header::CP_CONN_SP, false, forwarder ? nullptr : &region))
        return;
    std::shared_ptr<Payload> encrypted = clearCrypto(*packet, 0);
    if (!encrypted) {
        ZLOG_ERROR << "Encrypted payload missing";
        return;
    }
    CryptoContext::code_t code = 0;
    // The algorithm has to be the one fixed in the context; the client can't choose another by
    // naming it in the payload.
    if (!forwarder && (!encrypted->getCode(code) || code != crypto.cryptSPConnect_)) {
        ZLOG_ERROR << "Encryption algorithm doesn't match, expect: " << crypto.cryptSPConnect_
                   << ", get: " << code;
        return;
    }
    if (!forwarder) {
        // The IPX, and with it the seed, counts only from inside the encrypted payload; one sent
        // in the clear is treated as missing.
        std::shared_ptr<Payload> ipx = payloadInside(*packet, Payload::IPX, encrypted);
        IPXdata data;
        const uint8_t* seed = nullptr;
        size_t seedLength = 0;
        if (!ipx || !ipx->getIPX(&data, &seed, &seedLength)) {
            ZLOG_ERROR << "Client IPX missing";
            return;
        }
        context.ipxPeer(data);
        // Only starts the key. checkSignedChallenge() appends the challenge and completes it, so
        // it has to run after this line and before the hash below is created.
        crypto.secretKey_.init(seedLength, seed, 0, nullptr);
    }
    if (auto auth = packet->payloads().getPayloadTyped<PayloadBasestationAuth>(
            Payload::BASESTATION_AUTH))
        context.basestationAuth_ =
            std::map<std::string, std::string>(auth->pairs().begin(), auth->pairs().end());

    std::shared_ptr<Payload> sign = clearCrypto(*packet, 1);
    if (!sign) {
        ZLOG_ERROR << "Signed payload missing";
        return;
    }
    if (!forwarder && (!sign->getCode(code) || code != crypto.signSPConnect_)) {
        ZLOG_ERROR << "Signing algorithm doesn't match, expect: " << crypto.signSPConnect_
                   << ", get: " << code;
        return;
    }
    if (!forwarder && !checkSignedChallenge(context, *sign))
        return;
    const uint8_t* value = nullptr;
    size_t valueLength = 0;
    if (!readVerification(*packet, value, valueLength))
        return;
    if (!forwarder) {
        KeyedHash hash("SPcp", crypto.hashCode_, crypto.secretKey_, 0, 0);
        // Mirrors the building constructor: certificates with the client's first, version block,
        // message bytes, client label. A change to one list must be made in the other as well.
        appendCertificates(hash, crypto.remoteCertificate_, crypto.localCertificate_);
        PeerCapability announced;
        // Here the set is what the client announced to this context, while the client computes its
        // own afresh, so both must come to the same bits.
        context.getPeerCapabilities(announced);
        appendVersionBlock(hash, context.protocolVersion_, context.peerVersion_, announced);
        hash.append(region.begin(), region.size());
        hash.complete(clientLabel);
        if (!hash.verify(value, valueLength)) {
            ZLOG_ERROR << "Client Hash verification failed";
            return;
        }
    }
    valid_ = true;
}

bool FacadeImplCPConnectReq::checkSignedChallenge(FacadeContext& context, const Payload& sign)
{
    int count = 0;
    size_t n = 0;
    const uint8_t* marker = nullptr;
    // Index 0 is the marker and index 1 the challenge, in the order the client inserted them. n is
    // reused for the challenge's length further down.
    if (!readNonce(sign.getPayload(Payload::NONCE, 0, count), n, marker)) {
        ZLOG_ERROR << "Client marker is missing";
        return false;
    }
    // The length is compared first, so memcmp never reads past a marker that is shorter than 40
    // bytes.
    if (n != clientMarkerLength || std::memcmp(marker, clientMarker, n) != 0) {
        ZLOG_ERROR << "Client marker is illegal";
        return false;
    }
    const uint8_t* challenge = nullptr;
    if (!readNonce(sign.getPayload(Payload::NONCE, 1, count), n, challenge)) {
        ZLOG_ERROR << "Server Challenge missing or inacessible";
        return false;
    }
    size_t sentLength = 0;
    const uint8_t* sent = nullptr;
    // The challenge is taken from the message that was really sent. If that is gone, or lastSent_
    // is a refusal without a NONCE, the request can't be checked and fails.
    const std::shared_ptr<Packet> answer =
        context.lastSent_ ? context.lastSent_->packet() : std::shared_ptr<Packet>();
    if (!answer || !readNonce(clearPayload(*answer, Payload::NONCE), sentLength, sent)) {
        ZLOG_VIA(facadeLog, LogMask::error) << "System error: Can't get transmitted challenge";
        return false;
    }
    if (n != sentLength || std::memcmp(challenge, sent, n) != 0) {
        ZLOG_ERROR << "Challenge mismatch";
        return false;
    }
    // Reached only with a matching challenge, so a failed check leaves the key started but not
    // completed.
    completeKey(*context.cryptoContext_, challenge, n);
    logKey("SP", *context.cryptoContext_);
    return true;
}

// Checks the device's answer to the connect request. It rebuilds the hash from the certificates,
// the request as it was sent, the received answer and the server label, and needs the key material
// that building the request left in the context.
FacadeImplCPConnectRsp::FacadeImplCPConnectRsp(const std::shared_ptr<Packet>& packet,
                                               FacadeContext& context)
{
    CryptoContext& crypto = *context.cryptoContext_;
    const bool forwarder = crypto.forwarder_;
    BufAccess region(static_cast<const uint8_t*>(nullptr), KeyedHash::size(crypto.hashCode_));
    if (!receivePck(context, packet, Header::CP_CONN_SP, true, forwarder ? nullptr : &region))
        return;
    std::shared_ptr<Payload> encrypted = clearCrypto(*packet, 0);
    // A refusal consists of a clear NOTIFY and has no encrypted payload or verification value. It
    // counts as valid here, so the caller must tell it apart from an accepted connection.
    if (!encrypted) {
        if (clearPayload(*packet, Payload::NOTIFY))
            valid_ = true;
        else
            ZLOG_ERROR << "Encrypted payload missing";
        return;
    }
    const uint8_t* value = nullptr;
    size_t valueLength = 0;
    if (!readVerification(*packet, value, valueLength))
        return;
    // A forwarder stops once the payloads are known to be present; the hash, IPX and gateway
    // checks below are for the client itself.
    if (forwarder) {
        valid_ = true;
        return;
    }
    KeyedHash hash("CPsp", crypto.hashCode_, crypto.secretKey_, 0, 0);
    // The answer's hash includes the request, which ties it to this exchange. The bytes must equal
    // what the device received, the request's own verification value included, so the whole
    // transmit buffer is used.
    const std::shared_ptr<OBufferOwner> sent =
        context.lastSent_ ? context.lastSent_->getTransmitBuffer() : std::shared_ptr<OBufferOwner>();
    if (!sent) {
        ZLOG_VIA(facadeLog, LogMask::error) << "Can't get previously sent message";
        return;
    }
    appendCertificates(hash, crypto.localCertificate_, crypto.remoteCertificate_);
    hash.append(sent->start(), sent->size());

    IPXdata deviceIpx;
    std::shared_ptr<Payload> ipx = payloadInside(*packet, Payload::IPX, encrypted);
    if (!ipx || !ipx->getIPX(&deviceIpx, nullptr, nullptr)) {
        ZLOG_ERROR << "Server IPX missing";
        return;
    }
    bool gatewayElsewhere = false;
    std::shared_ptr<Payload> gateway = payloadInside(*packet, Payload::GW, encrypted, &gatewayElsewhere);
    boost::asio::ip::tcp::endpoint gatewayEndpoint;
    GatewayConnectionId gatewayId;
    // Three cases: no gateway at all is only worth a warning, one inside the encrypted payload
    // must be readable, and one found elsewhere ends the parse. The number in the error is 1 for a
    // misplaced gateway and 0 for an unreadable one.
    if (!gateway && !gatewayElsewhere) {
        ZLOG_WARN << "No Gateway present";
    } else if (!gateway || !gateway->getGW(&gatewayEndpoint, nullptr, &gatewayId)) {
        ZLOG_ERROR << "Can't retrieve Gateway (" << (gatewayElsewhere ? 1 : 0) << ")";
        return;
    }
    // The answer's own bytes follow those of the request, in the order the device hashed them; the
    // label closes the hash.
    hash.append(region.begin(), region.size());
    hash.complete(serverLabel);
    if (!hash.verify(value, valueLength)) {
        ZLOG_ERROR << "Verification failure";
        return;
    }
    // Only a verified response may change where the device is looked for.
    context.ipxPeer(deviceIpx);
    valid_ = true;
}

// Answers a parsed connect request with either a plain refusal or the encrypted connection data
// and a hash. The accepted answer needs the key that parsing the request completed in the same
// context.
FacadeImplCPConnectRsp::FacadeImplCPConnectRsp(FacadeContextSP_CP& context,
                                               const std::shared_ptr<Packet>& request,
                                               const IPXdata& deviceIpx)
{
    if (!request)
        return;
    CryptoContext& crypto = *context.cryptoContext_;
    auto packet = std::make_shared<Packet>(context.protocolVersion_, *request, context.nsi_.sp);
    const FacadeContext::accessFailure_t failure = context.accessFailureCode_;
    // A refusal is sent as a NOTIFY alone, without CRYPTO or VERIFY payload, which is how the
    // client's parser recognises it.
    if (failure != FacadeContext::NO_ACCESS_FAILURE) {
        uint32_t code = connectRefusalCode(failure);
        if (code == 0) {
            ZLOG_ERROR << "Unexpected accessfailure type: " << failure;
            code = PayloadNotify::ERROR;
        } else {
            context.notifyCode_ = code;
        }
        packet->insertPayload(std::make_shared<PayloadNotify>(code, 0, nullptr));
        if (packet->encode())
            setPacket(packet);
        return;
    }
    packet->insertPayload(connectAnswerCrypto(context, deviceIpx));
    const size_t hashSize = KeyedHash::size(crypto.hashCode_);
    packet->insertPayload(std::make_shared<PayloadVerify>(hashSize));
    if (!packet->encode())
        return;
    KeyedHash hash("SPsp", crypto.hashCode_, crypto.secretKey_, 0, 0);
    appendCertificates(hash, crypto.remoteCertificate_, crypto.localCertificate_);
    // The request goes in exactly as received and in full, including the client's verification
    // value, to match the transmit buffer that the client hashes.
    hash.append(request->getIBufPtr(), request->getIBufLen());
    const std::shared_ptr<OBufferOwner>& out = packet->getOBuffer();
    // As in the request, the last hashSize bytes are left out because the value is written there
    // afterwards.
    hash.append(out->start(), out->size() - hashSize);
    hash.complete(serverLabel);
    if (packet->insertVerification(hash))
        setPacket(packet);
}

} // namespace zarvo
