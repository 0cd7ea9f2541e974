// Fuzz target: the relay gateway's answer to the relay handshake, checked
// against a client's relay context (fixed NSI and gateway connection id).
// The first byte chooses: bit 0 whether the context is marked encrypted;
// bit 1 "sealed": the rest is the body of the NONCE that a gateway seals to
// the client's key in a GW_CONN answer, built here so that the decryption
// succeeds and the fuzzer reaches the nonce check; without bit 1 the rest is
// the answer's bytes as they arrive. A sealed answer is accepted exactly
// when its nonce starts with the relay identity; a raw answer is accepted
// only as GW_CONN_U with the identity after the relay kind and flags, which
// then land in the context. A rejected answer leaves the context as it was.
// Any broken promise aborts.
#include "fuzz_identity.h"
#include "packet_fuzz_entry.h"

#include "comm/fallback/fb_connection_base.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace zarvo;
typedef std::vector<uint8_t> Bytes;

enum Mode : uint8_t { ENCRYPTED = 1, SEALED = 2 };

const NSI relayNsi{0x01020304, 0x05060708, 0x1112131415161718ULL};
constexpr uint8_t relayIdByte = 0x11;
constexpr size_t identityLength = 36;
constexpr uint8_t gwConnUType = 23;
constexpr size_t typeAt = 8;

using zarvo_fuzz::check;

GatewayConnectionId relayId()
{
    const Bytes bytes(GatewayConnectionId::idLength, relayIdByte);
    GatewayConnectionId id;
    id.decode(IBuffer(bytes));
    return id;
}

// NSI client, server and controller parts, then the gateway connection id.
Bytes relayIdentity()
{
    Bytes identity(identityLength);
    OBuffer out(identity.data(), identity.size());
    out.write(relayNsi.cp);
    out.write(relayNsi.sp);
    out.write(relayNsi.co);
    relayId().encode(out);
    return identity;
}

// The client's certificate with its key, made once per process.
std::shared_ptr<Certificate> clientCertificate()
{
    static const zarvo_fuzz::Identity identity = zarvo_fuzz::makeIdentity("Relay Client", "client@example.invalid");
    return identity.withKey;
}

FallbackConnectionContext::Ptr clientContext(bool encrypted)
{
    auto crypto = CryptoContext::create();
    crypto->localCertificate_ = clientCertificate();
    auto context = FallbackConnectionContext::createTcpContext(
        relayNsi, relayId(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9),
        FB_PEER_CLIENT, crypto);
    context->encrypted = encrypted;
    return context;
}

// A GW_CONN answer whose CRYPTO payload seals a NONCE of the given body to the client's key.
Bytes sealedAnswer(const Bytes& nonceBody)
{
    auto gateway = CryptoContext::create();
    gateway->remoteCertificate_ = clientCertificate();
    auto crypto = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_PUBLIC_OAEP, gateway);
    crypto->insertPayload(std::make_shared<PayloadNonce>(nonceBody.size(), nonceBody.data()));
    Packet packet(2, Header::GW_CONN, relayNsi, 0, 0);
    packet.insertPayload(crypto);
    if (!packet.encode())
        return {};
    const auto& out = packet.getOBuffer();
    return Bytes(out->start(), out->start() + out->size());
}

bool startsWith(const Bytes& bytes, size_t at, const Bytes& prefix)
{
    return bytes.size() >= at + prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin() + long(at));
}

// Where the kind, flags and identity of an accepted GW_CONN_U answer may lie.
bool holdsKindFlagsAndIdentity(const Bytes& answer, uint8_t kind, uint8_t flags, const Bytes& identity)
{
    Bytes expected = {kind, flags};
    expected.insert(expected.end(), identity.begin(), identity.end());
    return std::search(answer.begin(), answer.end(), expected.begin(), expected.end()) != answer.end();
}

bool verify(const Bytes& answer, const FallbackConnectionContext::Ptr& context)
{
    Packet packet(gsl::span<const uint8_t>(answer), Endpoint{});
    return FallbackConnectionBase::verifyHandshake(answer.data(), answer.size(), packet, "fuzz", context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zarvo_fuzz::prepareProcessOnce();
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const Bytes rest(data + 1, data + size);
    const auto context = clientContext((mode & ENCRYPTED) != 0);
    const uint8_t flagsBefore = context->localFbFlags;
    const Bytes identity = relayIdentity();

    if ((mode & SEALED) != 0) {
        // The nonce must fit one OAEP block of the 1024-bit key with its payload head.
        if (rest.size() > 80)
            return 0;
        const Bytes answer = sealedAnswer(rest);
        check(!answer.empty());
        check(verify(answer, context) == startsWith(rest, 0, identity));
        check(!context->microTcpFallback && context->remoteFbFlags == 0 && context->remoteFbType == 0);
        return 0;
    }
    const bool accepted = verify(rest, context);
    check(context->localFbFlags == flagsBefore);
    if (!accepted || rest[typeAt] != gwConnUType) {
        check(!context->microTcpFallback && context->remoteFbFlags == 0 && context->remoteFbType == 0);
        return 0;
    }
    check(context->microTcpFallback);
    check(holdsKindFlagsAndIdentity(rest, context->remoteFbType, context->remoteFbFlags, identity));
    return 0;
}
