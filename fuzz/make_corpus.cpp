// Writes the seed corpus of the packet fuzz targets: valid packets of each
// kind, data-phase packets sealed for the null-code and AES receivers, and
// about 60 KB of nested CRYPTO payloads. Usage: fuzz_make_corpus <corpus dir>.
#include "packet_fuzz_entry.h"

#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadpush.h"
#include "comm/packet/payloadstats.h"
#include "comm/packet/payloadtime.h"
#include "comm/packet/payloadverify.h"
#include "comm/packet/payloadwindow.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace zarvo;

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::map<std::string, Bytes> Seeds;

const Bytes someBytes = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};

std::shared_ptr<Payload> nonce() { return std::make_shared<PayloadNonce>(someBytes.size(), someBytes.data()); }

Bytes encoded(Packet& packet)
{
    if (!packet.encode())
        return {};
    const auto& out = packet.getOBuffer();
    return Bytes(out->start(), out->start() + out->size());
}

Bytes plainKinds()
{
    Packet packet(Header::currentVersion, Header::U_CONNECT, NSI{7, 9, 0}, 3, 0);
    packet.insertPayload(nonce());
    packet.insertPayload(std::make_shared<PayloadNonceId>(5, someBytes.size(), someBytes.data()));
    packet.insertPayload(std::make_shared<PayloadNotify>(6, someBytes.size(), someBytes.data()));
    packet.insertPayload(std::make_shared<PayloadTime>());
    packet.insertPayload(std::make_shared<PayloadWindow>(someBytes.data(), someBytes.size()));
    packet.insertPayload(std::make_shared<PayloadPush>(11, 2, true, false, true));
    packet.insertPayload(std::make_shared<PayloadPushData>(1, 2, someBytes));
    packet.insertPayload(std::make_shared<PayloadEP>(
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4000)));
    packet.insertPayload(std::make_shared<PayloadVerify>(12));
    return encoded(packet);
}

Bytes statsPacket()
{
    Packet packet(Header::STATS, NSI{7, 9, 5});
    packet.insertPayload(std::make_shared<PayloadStats>(3));
    return encoded(packet);
}

// The handshake codes without keys: SIGN_W_NULL and CRYPT_W_NULL.
Bytes nullHandshake()
{
    Packet packet(Header::currentVersion, Header::CP_CONN_SP, NSI{7, 9, 11}, 1, 0);
    auto sign = std::make_shared<PayloadCrypto>(CryptoContext::SIGN_W_NULL,
                                                boost::shared_ptr<CryptoContext>());
    sign->insertPayload(nonce());
    auto crypt = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL,
                                                 boost::shared_ptr<CryptoContext>());
    crypt->insertPayload(std::make_shared<PayloadNonceId>(5, someBytes.size(), someBytes.data()));
    packet.insertPayload(sign);
    packet.insertPayload(crypt);
    packet.insertPayload(std::make_shared<PayloadVerify>(12));
    return encoded(packet);
}

Bytes sealedData(const boost::shared_ptr<CryptoContext>& context, bool chain)
{
    Packet packet(Header::currentVersion, Header::DATA, NSI{7, 9, 0}, 5, 0x0102);
    std::shared_ptr<PayloadCrypto> crypto;
    if (chain) {
        crypto = std::make_shared<PayloadCrypto>(context->dataCode_, context);
        crypto->insertPayload(nonce());
    } else {
        crypto = std::make_shared<PayloadCrypto>(context->dataCode_, context,
                                                 std::make_shared<Buffer>(someBytes.data(), someBytes.size()));
    }
    packet.insertPayload(crypto);
    Bytes bytes = encoded(packet);
    if (!bytes.empty())
        context->insertSharedIntegrity(context->dataCode_, bytes.data(), bytes.size());
    return bytes;
}

// CRYPT_W_NULL payloads nested until the packet is about 60 KB.
Bytes deepNesting()
{
    std::vector<Bytes> heads;
    Bytes fills;
    Bytes inner = {Payload::NONCE, 0, 0, 5, 0x42};
    size_t size = inner.size();
    while (size < 60000) {
        const uint8_t fill = size % 2 == 0 ? 2 : 1;
        size += 6 + fill;
        heads.push_back({Payload::CRYPTO, 0x01, uint8_t(size >> 8), uint8_t(size), 0x00, 0x02});
        fills.insert(fills.end(), fill, fill);
    }
    const size_t total = Header::fixedLength + size;
    Bytes bytes = {0, 0, 0, 7, 0, 0, 0, 9, Header::U_CONNECT, 2, 0, 0, 0, 1,
                   uint8_t(total >> 8), uint8_t(total)};
    for (auto head = heads.rbegin(); head != heads.rend(); ++head)
        bytes.insert(bytes.end(), head->begin(), head->end());
    bytes.insert(bytes.end(), inner.begin(), inner.end());
    bytes.insert(bytes.end(), fills.begin(), fills.end());
    return bytes;
}

Seeds commonSeeds()
{
    return {{"plain-kinds", plainKinds()},
            {"stats", statsPacket()},
            {"null-handshake", nullHandshake()},
            {"nested-60k", deepNesting()},
            {"short-header", Bytes(15, 0x01)}};
}

// Seeds meant to be well-formed must decode as valid packets on the target's
// receiving side, or the corpus starts the fuzzer from the wrong place.
bool checkSeeds(const Seeds& seeds, zarvo_fuzz::ContextKind kind)
{
    bool allValid = true;
    for (const auto& seed : seeds) {
        if (seed.first == "short-header" || seed.first == "nested-60k")
            continue;
        const auto context = zarvo_fuzz::makeContext(kind, false);
        Packet packet(gsl::span<const uint8_t>(seed.second.data(), seed.second.size()), Endpoint());
        packet.readPayloads(context);
        const bool sealed = seed.first.rfind("data-", 0) == 0;
        const bool expectValid = kind != zarvo_fuzz::ContextKind::none ||
                                 (!sealed && seed.first != "null-handshake");
        if (expectValid && !packet.isValid()) {
            std::cerr << "seed " << seed.first << " does not decode as valid" << std::endl;
            allValid = false;
        }
    }
    return allValid;
}

void writeSeeds(const boost::filesystem::path& dir, const Seeds& seeds)
{
    boost::filesystem::create_directories(dir);
    for (const auto& seed : seeds) {
        std::ofstream out((dir / (seed.first + ".bin")).string(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.second.data()), seed.second.size());
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: fuzz_make_corpus <corpus dir>" << std::endl;
        return 2;
    }
    using zarvo_fuzz::ContextKind;
    using zarvo_fuzz::makeContext;
    const boost::filesystem::path root(argv[1]);
    Seeds nocontext = commonSeeds();
    nocontext["data-null"] = sealedData(makeContext(ContextKind::nullCode, true), false);
    writeSeeds(root / "packet_fuzz_nocontext", nocontext);

    Seeds nullCode = commonSeeds();
    nullCode["data-null"] = sealedData(makeContext(ContextKind::nullCode, true), false);
    nullCode["data-null-chain"] = sealedData(makeContext(ContextKind::nullCode, true), true);
    writeSeeds(root / "packet_fuzz_nullcode", nullCode);

    Seeds aes = commonSeeds();
    aes["data-aes"] = sealedData(makeContext(ContextKind::aes, true), false);
    aes["data-aes-chain"] = sealedData(makeContext(ContextKind::aes, true), true);
    writeSeeds(root / "packet_fuzz_aes", aes);
    const bool valid = checkSeeds(nocontext, ContextKind::none) &&
                       checkSeeds(nullCode, ContextKind::nullCode) && checkSeeds(aes, ContextKind::aes);
    return valid ? 0 : 1;
}
