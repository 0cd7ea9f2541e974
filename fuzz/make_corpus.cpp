// Writes the seed corpus of the packet fuzz targets: valid packets of each
// kind, one payload of every kind, data-phase packets sealed for the
// null-code and AES receivers, about 60 KB of nested CRYPTO payloads and a
// datagram full of the smallest payloads; WINDOW bodies for the stream
// window codec; and scripts of a peer's packets into a live stream.
// Usage: fuzz_make_corpus <corpus dir>.
#include "packet_fuzz_entry.h"

#include "base/static_resources.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payload_stream_stats.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadping.h"
#include "comm/packet/payloadpush.h"
#include "comm/packet/payloadsack.h"
#include "comm/packet/payloadstats.h"
#include "comm/packet/payloadtime.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadverify.h"
#include "comm/packet/payloadversion.h"
#include "comm/packet/payloadwindow.h"
#include "crypto/certificate.h"
#include "util/program_version.h"
#include "uzarvo/uzarvo_stream.h"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <array>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace zarvo;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

namespace {

typedef std::vector<uint8_t> Bytes;
// Maps a seed's name to its contents. The name becomes the file name once writeSeeds adds ".bin",
// and checkSeeds and needsContext single out seeds by name, so renaming one can change whether and
// how it is checked.
typedef std::map<std::string, Bytes> Seeds;

// Filler body shared by the builders below. They take the size and the pointer from this one
// vector, so each length they pass agrees with the bytes behind it even if the filler changes.
const Bytes someBytes = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};

std::shared_ptr<Payload> nonce() { return std::make_shared<PayloadNonce>(someBytes.size(), someBytes.data()); }

// Encodes the packet and copies the result out of its output buffer, so the returned bytes outlive
// the packet. A failed encoding gives an empty vector: sealedData tests for that before adding
// integrity data, while the other builders hand it on as the seed.
Bytes encoded(Packet& packet)
{
    if (!packet.encode())
        return {};
    const auto& out = packet.getOBuffer();
    return Bytes(out->start(), out->start() + out->size());
}

// Holds no CRYPTO payload and is not named in needsContext, so checkSeeds expects it to decode as
// valid even without a context. Adding a CRYPTO payload here would mean listing the seed there
// too.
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

std::shared_ptr<Payload> sampleCapability()
{
    PeerCapability capabilities;
    capabilities.set(0, 0x63, 0x63);
    capabilities.addEncryptionCode(0x230A);
    auto payload = std::make_shared<PayloadCapability>();
    payload->setCapability(capabilities);
    return payload;
}

std::shared_ptr<Payload> sampleRendezvousStats()
{
    auto stats = boost::make_shared<RendezvousStats>();
    stats->clientNatType = 4;
    stats->deviceNatType = 7;
    stats->portsOpened = 2;
    stats->socketsOpened = 3;
    return std::make_shared<PayloadRendezvousStats>(stats);
}

GatewayConnectionId sampleRelayId()
{
    // The buffer is sized from idLength, so the id handed to decode has the full length even if
    // that constant changes.
    const Bytes bytes(GatewayConnectionId::idLength, 0x11);
    GatewayConnectionId id;
    id.decode(IBuffer(bytes));
    return id;
}

// Only ever received, so made from its body (version, status, flags).
std::shared_ptr<Payload> sampleAttachStats()
{
    const Bytes body = {1, 4, 1};
    auto payload = std::make_shared<PayloadAttachStats>(IBuffer(body));
    // The body carries no head, so the type and length are set by hand. The length counts the head
    // as well as the body: with a head of 4 bytes and these 3 body bytes it is 7.
    payload->setHead(Payload::ATTACH_STATS, 0, uint16_t(Payload::headLength + body.size()));
    return payload;
}

std::shared_ptr<Payload> sampleSyslogConfig()
{
    SyslogConfig config;
    config.host = "192.168.1.10";
    config.port = 514;
    config.hostName = "device";
    config.logPattern = "*.info";
    config.facility = 16;
    config.expirySeconds = 3600;
    config.enabled = true;
    return std::make_shared<PayloadSyslogConfig>(config);
}

std::shared_ptr<Payload> sampleSystemInfo()
{
    auto payload = std::make_shared<PayloadSystemInfo>();
    payload->addSystemInfo(std::make_shared<SystemInfoStunUdpLatency>(25));
    payload->addSystemInfo(std::make_shared<SystemInfoStunHairPinning>(1));
    return payload;
}

std::shared_ptr<Payload> sampleStreamStats()
{
    auto payload = std::make_shared<PayloadStreamStats>();
    payload->addStreamStats(std::make_shared<StreamStatsCounter<ZP_STREAM_STATS_SENT_BYTES>>(4096));
    payload->addStreamStats(std::make_shared<StreamStatsStatus>(ZP_STREAM_STATUS_OPEN));
    return payload;
}

std::shared_ptr<Payload> sampleConnectionInfo()
{
    auto payload = std::make_shared<PayloadConnectionInfo>();
    payload->addConnectionInfo(std::make_shared<ConnectionInfoType>(ZP_CONNECTION_TYPE_P2P));
    // The address is a number with its first octet highest: 0x7F000001 is 127.0.0.1.
    payload->addConnectionInfo(std::make_shared<ConnectionInfoClientIp>(0x7F000001));
    return payload;
}

// One payload of every kind the decoder knows, in code order, VERIFY last.
Bytes everyKind()
{
    std::array<uint8_t, 32> sha256;
    sha256.fill(0x5A);
    // This code works without keys, so the context pointer is null. The nonce inserted next
    // travels inside this payload and is a separate object from the nonce that stands on its own
    // in the list below.
    auto sign = std::make_shared<PayloadCrypto>(CryptoContext::SIGN_W_NULL,
                                                boost::shared_ptr<CryptoContext>());
    sign->insertPayload(nonce());
    const std::shared_ptr<Payload> payloads[] = {
        std::make_shared<PayloadCert>(Certificate::createFromPemString(std::string(guestcrt))),
        std::make_shared<PayloadSPId>(PayloadSPId::URL, "device.example.invalid"),
        nonce(),
        std::make_shared<PayloadNonceId>(5, someBytes.size(), someBytes.data()),
        std::make_shared<PayloadNotify>(6, someBytes.size(), someBytes.data()),
        std::make_shared<PayloadIPX>(IPXdata(udp::endpoint(make_address("192.168.1.10"), 4000),
                                             udp::endpoint(make_address("10.0.0.1"), 5000), 0x24),
                                     someBytes.data(), someBytes.size()),
        sign,
        std::make_shared<PayloadGW>(tcp::endpoint(make_address("127.0.0.1"), 443), 9,
                                    sampleRelayId()),
        std::make_shared<PayloadEP>(udp::endpoint(make_address("127.0.0.1"), 4000)),
        std::make_shared<PayloadVersion>(
            ProgramVersion(ProgramVersion::CP, Version(1, 2, 3, std::nullopt, std::string("77")))),
        sampleCapability(),
        std::make_shared<PayloadPiggy>(5, someBytes.size(), someBytes.data()),
        std::make_shared<PayloadWindow>(someBytes.data(), someBytes.size()),
        std::make_shared<PayloadTime>(),
        std::make_shared<PayloadCPId>(PayloadCPId::MAIL, "user@example.invalid"),
        std::make_shared<PayloadDescr>(PayloadDescr::VERSION_TEXT, "1.2.3"),
        std::make_shared<PayloadSack>(PayloadSack::Ranges{{1, 2}, {5, 9}}),
        std::make_shared<PayloadStats>(3),
        std::make_shared<PayloadConnectStats>(2),
        sampleRendezvousStats(),
        std::make_shared<PayloadConnectionStats>(1, 2, 3, 4, 5),
        sampleAttachStats(),
        std::make_shared<PayloadPing>(7, 9, 0x0102030405060000),
        sampleSyslogConfig(),
        std::make_shared<PayloadGWWS>("wss://relay.example.invalid/", 9, sampleRelayId()),
        sampleSystemInfo(),
        std::make_shared<PayloadFingerprint>(sha256),
        std::make_shared<PayloadPush>(11, 2, true, false, true),
        std::make_shared<PayloadPushData>(1, 2, someBytes),
        sampleStreamStats(),
        std::make_shared<PayloadBasestationAuth>(
            PayloadKeyValue::Pairs{{"user", "a"}, {"id", "bc"}}),
        sampleConnectionInfo(),
        std::make_shared<PayloadRandom>(someBytes.size(), someBytes.data()),
        std::make_shared<PayloadKeyId>(someBytes.size(), someBytes.data()),
        std::make_shared<PayloadVerify>(12)};
    Packet packet(Header::currentVersion, Header::U_CONNECT, NSI{7, 9, 0}, 4, 0);
    // Payloads go in by array order, so a new kind has to be added above the PayloadVerify entry
    // to keep that one last.
    for (const auto& payload : payloads)
        packet.insertPayload(payload);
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
    // The two CRYPTO payloads are siblings, not nested: each wraps one inner payload, a nonce in
    // the first and a nonce id in the second, and VERIFY follows both at the top level.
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

// Builds a DATA packet around one CRYPTO payload and adds the context's shared integrity. With
// chain set, the sealed content is a payload inserted into the CRYPTO payload; otherwise it is a
// plain buffer of filler bytes. The code comes from the context's dataCode_, so the same steps
// serve the null-code and the AES contexts.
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
    // The integrity call works on the finished encoding, so it has to come after encoded(), and
    // the bytes must not be changed afterwards. An empty vector means that encoding failed, and it
    // is returned untouched.
    if (!bytes.empty())
        context->insertSharedIntegrity(context->dataCode_, bytes.data(), bytes.size());
    return bytes;
}

// A header without co or tag (cp 7, sp 9, sequence 1) in front of the body.
Bytes rawPacket(Header::type_t type, const Bytes& body)
{
    // The total covers header and body and is stored in the last two header bytes, high byte
    // first. A body of 16,000 bytes gives 16,016, or 0x3E90, stored as 0x3E 0x90. Only 16 bits are
    // kept, so header and body together must stay below 65,536 bytes.
    const size_t total = Header::fixedLength + body.size();
    // These are 16 bytes written by hand, so they agree with the total above only while
    // Header::fixedLength is 16.
    Bytes bytes = {0, 0, 0, 7, 0, 0, 0, 9, type, 2, 0, 0, 0, 1,
                   uint8_t(total >> 8), uint8_t(total)};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// CRYPT_W_NULL payloads nested until the packet is about 60 KB.
Bytes deepNesting()
{
    // Built from the inside out: each round wraps what exists so far in one more CRYPTO head and
    // its trailing fill. Heads and fills are gathered separately and joined at the end, which
    // avoids inserting at the front of a growing body thousands of times.
    std::vector<Bytes> heads;
    Bytes fills;
    // The innermost payload is a NONCE of 5 bytes: a 4-byte head whose length field says 5, and
    // one byte of content.
    Bytes inner = {Payload::NONCE, 0, 0, 5, 0x42};
    size_t size = inner.size();
    while (size < 60000) {
        // The fill makes each wrapped size even. The first round starts from 5, which is odd, so
        // it adds 6 + 1 and reaches 12; from then on the size is even and each round adds 6 + 2,
        // giving 20, 28 and so on.
        const uint8_t fill = size % 2 == 0 ? 2 : 1;
        size += 6 + fill;
        // The size has already been raised, so the length field covers this 6-byte head,
        // everything nested in it and its own fill. The loop ends at 60,004 after 7,500 rounds, so
        // the outermost length bytes are 0xEA 0x64. The target size must leave this 16-bit field
        // and the packet's total length room to hold the result.
        heads.push_back({Payload::CRYPTO, 0x01, uint8_t(size >> 8), uint8_t(size), 0x00, 0x02});
        // Each fill byte holds the fill's length: a single 1, or two bytes of 2.
        fills.insert(fills.end(), fill, fill);
    }
    Bytes body;
    // Heads were collected innermost first, so they are written in reverse to put the outermost at
    // the front.
    for (auto head = heads.rbegin(); head != heads.rend(); ++head)
        body.insert(body.end(), head->begin(), head->end());
    body.insert(body.end(), inner.begin(), inner.end());
    // Fills keep the order of collection, because the innermost payload ends first and its fill
    // comes straight after the NONCE.
    body.insert(body.end(), fills.begin(), fills.end());
    return rawPacket(Header::U_CONNECT, body);
}

// A datagram of 16 KB holding 4,000 empty NONCE payloads.
Bytes manyTinyPayloads()
{
    // A head with no content: the length field equals the head's own size. The 4,000 copies of 4
    // bytes make a body of 16,000 bytes, to which rawPacket adds its header.
    const Bytes empty = {Payload::NONCE, 0, 0, Payload::headLength};
    Bytes body;
    for (int k = 0; k < 4000; ++k)
        body.insert(body.end(), empty.begin(), empty.end());
    return rawPacket(Header::DATA, body);
}

Seeds commonSeeds()
{
    // Built afresh for each of the three packet targets; main then adds the sealed data packets
    // that suit the target. The short-header seed has 15 bytes, one fewer than the header
    // rawPacket writes.
    return {{"plain-kinds", plainKinds()},
            {"every-kind", everyKind()},
            {"many-tiny", manyTinyPayloads()},
            {"stats", statsPacket()},
            {"null-handshake", nullHandshake()},
            {"nested-60k", deepNesting()},
            {"short-header", Bytes(15, 0x01)}};
}

// A WINDOW body of each of the five types as the engine encodes them, with
// distinct option pairs so that a lost swap shows, and the malformed bodies
// the decoder must refuse: 13 bytes, a 27-byte SYN, type 0, a 14-byte ACK.
Seeds windowSeeds()
{
    zarvo_win_info info = {};
    info.version = 1;
    info.idCP = 0x1234;
    info.idSP = 0x5678;
    info.seq = 10;
    info.ack = 31;
    info.advertisedWindow = 1000;
    info.cfg = {1400, 1000, 1200, 800, 12, 1000, 1, 1};
    Seeds seeds;
    const std::map<std::string, uint8_t> types = {{"syn", ZARVO_WIN_SYN}, {"syn-ack", ZARVO_WIN_SYN_ACK},
                                                  {"ack", ZARVO_WIN_ACK}, {"fin-ack", ZARVO_WIN_FIN_ACK},
                                                  {"rst", ZARVO_WIN_RST}};
    for (const auto& type : types) {
        // Only the type changes between rounds, so the five bodies are encoded from otherwise
        // identical fields.
        info.type = type.second;
        // The encoder gets a buffer of the greatest length and reports how much it used; the
        // resize then drops the unused tail, which would otherwise end up in the seed.
        Bytes body(ZARVO_WINDOW_MAX_LENGTH);
        uint16_t length = 0;
        zarvo_stream_encode_window(&info, body.data(), &length);
        body.resize(length);
        seeds[type.first] = body;
    }
    // The cut seeds are prefixes of the bodies made above, so they must come after the loop. Each
    // source has to be at least as long as its cut, since an iterator past the end of the vector
    // is undefined behaviour.
    seeds["short-13"] = Bytes(seeds["rst"].begin(), seeds["rst"].begin() + 13);
    seeds["syn-27"] = Bytes(seeds["syn"].begin(), seeds["syn"].begin() + 27);
    seeds["type-0"] = seeds["rst"];
    // The type is the first byte of an encoded body, so overwriting it leaves an RST body that
    // differs in its type alone.
    seeds["type-0"][0] = 0;
    seeds["ack-14"] = Bytes(seeds["ack"].begin(), seeds["ack"].begin() + 14);
    return seeds;
}

// A script for the stream intake target: a setup byte, then packets (WINDOW,
// SACK and data bodies, each after its length) and the user's operations.
class StreamScript
{
public:
    // The braces make a vector holding the one setup byte; parentheses would make a vector of that
    // many zero bytes.
    explicit StreamScript(uint8_t setup) : bytes_{setup} {}

    // Appends one packet: the byte 0, a length byte and the WINDOW body, a length byte and the
    // SACK body, then a two-byte length and the data. Absent parts still write their zero length,
    // so a packet with neither SACK nor data ends in three zero bytes after the WINDOW body.
    // Returning the script lets calls be chained.
    StreamScript& put(const zarvo_win_info& window, const std::vector<zarvo_stream_sack_pair>& sack = {},
                      size_t dataLength = 0)
    {
        Bytes body(ZARVO_WINDOW_MAX_LENGTH);
        uint16_t length = 0;
        zarvo_stream_encode_window(&window, body.data(), &length);
        bytes_.push_back(0);
        bytes_.push_back(static_cast<uint8_t>(length));
        bytes_.insert(bytes_.end(), body.begin(), body.begin() + length);
        // One byte holds the SACK length at 8 bytes a pair, so a packet can carry at most 31 pairs
        // (248 bytes); with 32 the length would wrap to 0 and the pairs would be read as something
        // else.
        bytes_.push_back(static_cast<uint8_t>(8 * sack.size()));
        for (const zarvo_stream_sack_pair& pair : sack) {
            appendBigEndian(pair.start, 4);
            appendBigEndian(pair.end, 4);
        }
        // Two bytes, high byte first: 1400 is written as 0x05 0x78. Lengths above 65,535 would
        // lose their upper bits and no longer match the data that follows.
        appendBigEndian(static_cast<uint32_t>(dataLength), 2);
        bytes_.insert(bytes_.end(), dataLength, 0x42);
        return *this;
    }
    StreamScript& write(uint16_t length) { return operation(1, length); }
    StreamScript& read(uint16_t length) { return operation(2, length); }
    // 0 closes, 1 closes the writing half, 2 resets.
    StreamScript& close(uint8_t how)
    {
        // The low two bits are the operation code 3, next to 0 for a packet, 1 for a write and 2
        // for a read; the way of closing sits above them. So close(0) appends 3, close(1) appends
        // 7 and close(2) appends 11, with no length after it.
        bytes_.push_back(static_cast<uint8_t>(3 | how << 2));
        return *this;
    }
    // Returns a reference into the script. The scripts in putSeeds are temporaries, which live
    // until the end of the full statement, so the assignment there copies the bytes in time.
    const Bytes& bytes() const { return bytes_; }

private:
    StreamScript& operation(uint8_t code, uint16_t length)
    {
        // One code byte and a two-byte length: write(3000) becomes 0x01 0x0B 0xB8.
        bytes_.push_back(code);
        appendBigEndian(length, 2);
        return *this;
    }
    void appendBigEndian(uint32_t value, int octets)
    {
        // Goes from the highest octet to the lowest. With two octets the shifts are 8 and then 0;
        // the shift has to be signed, as the loop ends when it falls below 0.
        for (int shift = 8 * (octets - 1); shift >= 0; shift -= 8)
            bytes_.push_back(static_cast<uint8_t>(value >> shift));
    }

    Bytes bytes_;
};

// A peer's window with fixed options and a window of 64. The fields not set here, idCP and idSP
// among them, stay zero from the initialiser.
zarvo_win_info peerWindow(uint8_t type, uint32_t seq, uint32_t ack)
{
    zarvo_win_info info = {};
    info.type = type;
    info.version = 1;
    info.seq = seq;
    info.ack = ack;
    info.advertisedWindow = 64;
    info.cfg = {1400, 64, 1400, 64, 12, 1000, 1, 1};
    return info;
}

// A peer offering a window that is no power of two.
zarvo_win_info oddWindow(uint8_t type, uint32_t seq, uint32_t ack)
{
    // Starts from the ordinary window and replaces both the advertised window and the two window
    // sizes in the options, so that all three agree on 13.
    zarvo_win_info info = peerWindow(type, seq, ack);
    info.advertisedWindow = 13;
    info.cfg.recvWinSize = info.cfg.xmitWinSize = 13;
    return info;
}

// The initiator's and the responder's ordinary lives, and a hostile peer:
// an oversize segment, an ack of the unsent, SACK over the whole number
// space and a SYN|ACK that offers a packet size of 0; and lives across the
// wrap of the sequence numbers.
Seeds putSeeds()
{
    Seeds seeds;
    // Sequence numbers count packets, not bytes: the peer sends 100 bytes at 30 and goes on at 31.
    // Its acknowledgements climb through 11, 12, 14 and 15, and the pair {13, 14} comes while the
    // plain acknowledgement is still 12.
    seeds["initiator"] = StreamScript(0)
                             .put(peerWindow(ZARVO_WIN_SYN_ACK, 30, 11))
                             .write(3000)
                             .put(peerWindow(ZARVO_WIN_ACK, 30, 12), {}, 100)
                             .put(peerWindow(ZARVO_WIN_ACK, 31, 12), {{13, 14}})
                             .read(200)
                             .put(peerWindow(ZARVO_WIN_FIN_ACK, 31, 14))
                             .close(0)
                             .put(peerWindow(ZARVO_WIN_ACK, 32, 15))
                             .bytes();
    // The peer's data arrives as 11, 13, 12, so the packet at 13 has to wait until 12 fills the
    // gap. The three hold 1400 + 500 + 1400 = 3300 bytes, fewer than the 5000 the read asks for,
    // and the peer then goes on at 14.
    seeds["responder"] = StreamScript(1)
                             .put(peerWindow(ZARVO_WIN_SYN, 10, 0))
                             .put(peerWindow(ZARVO_WIN_ACK, 11, 30))
                             .put(peerWindow(ZARVO_WIN_ACK, 11, 30), {}, 1400)
                             .put(peerWindow(ZARVO_WIN_ACK, 13, 30), {}, 500)
                             .put(peerWindow(ZARVO_WIN_ACK, 12, 30), {}, 1400)
                             .write(2000)
                             .read(5000)
                             .put(peerWindow(ZARVO_WIN_ACK, 14, 31), {{32, 33}})
                             .close(1)
                             .put(peerWindow(ZARVO_WIN_RST, 14, 33))
                             .bytes();
    // The numbers behind the hostile steps: 2000 bytes of data where packets of 1400 were offered;
    // 4200 bytes written, which is three packets of 1400 from 11 to 13, and then an
    // acknowledgement of 15; and a second SACK pair, {14, 12}, that ends before it starts.
    seeds["hostile"] = StreamScript(8)
                           .put(peerWindow(ZARVO_WIN_SYN_ACK, 30, 11))
                           .write(4200)
                           .put(peerWindow(ZARVO_WIN_ACK, 30, 11), {}, 2000)
                           .put(peerWindow(ZARVO_WIN_ACK, 30, 15))
                           .put(peerWindow(ZARVO_WIN_ACK, 30, 11), {{0, 0xFFFFFFFF}, {14, 12}})
                           .put([] {
                               // A lambda called on the spot, so that one field of the window can
                               // be changed in the middle of the call chain.
                               zarvo_win_info info = peerWindow(ZARVO_WIN_SYN_ACK, 30, 11);
                               info.cfg.recvPacketSize = 0;
                               return info;
                           }())
                           .close(2)
                           .bytes();
    // A peer whose numbers start at the last one: data at 0xFFFFFFFF, then 1
    // before 0, so that every acknowledgement looks for SACK runs across the
    // wrap.
    seeds["synack-at-last-seq"] = StreamScript(0)
                                      .put(peerWindow(ZARVO_WIN_SYN_ACK, 0xFFFFFFFF, 11))
                                      .put(peerWindow(ZARVO_WIN_ACK, 0xFFFFFFFF, 11), {}, 40)
                                      .put(peerWindow(ZARVO_WIN_ACK, 1, 11), {}, 40)
                                      .put(peerWindow(ZARVO_WIN_ACK, 0, 11), {}, 40)
                                      .read(200)
                                      .bytes();
    // Both directions across the wrap with a window that is no power of two,
    // selective acknowledgements across it, and FINs on either side of 0.
    seeds["wrap-initiator"] = StreamScript(0)
                                  .put(oddWindow(ZARVO_WIN_SYN_ACK, 0xFFFFFFF0, 11))
                                  .write(8000)
                                  .put(oddWindow(ZARVO_WIN_ACK, 0xFFFFFFF0, 13), {{14, 16}}, 100)
                                  .put(oddWindow(ZARVO_WIN_ACK, 0xFFFFFFF2, 17), {}, 100)
                                  .read(500)
                                  .put(oddWindow(ZARVO_WIN_ACK, 0xFFFFFFF1, 17), {}, 100)
                                  .close(0)
                                  .put(oddWindow(ZARVO_WIN_FIN_ACK, 0xFFFFFFF3, 18))
                                  .bytes();
    // The peer's data comes at 0xFFFFFFFD, 0xFFFFFFFF, 0 and last 0xFFFFFFFE, which closes the gap
    // and joins a run across the wrap. That is 1400 + 700 + 700 + 1400 = 4200 bytes, and the
    // peer's FIN follows at 1.
    seeds["wrap-responder"] = StreamScript(1)
                                  .put(oddWindow(ZARVO_WIN_SYN, 0xFFFFFFFC, 0))
                                  .put(oddWindow(ZARVO_WIN_ACK, 0xFFFFFFFD, 30))
                                  .put(oddWindow(ZARVO_WIN_ACK, 0xFFFFFFFD, 30), {}, 1400)
                                  .put(oddWindow(ZARVO_WIN_ACK, 0xFFFFFFFF, 30), {}, 700)
                                  .put(oddWindow(ZARVO_WIN_ACK, 0, 30), {}, 700)
                                  .put(oddWindow(ZARVO_WIN_ACK, 0xFFFFFFFE, 30), {}, 1400)
                                  .write(3000)
                                  .read(5000)
                                  .put(oddWindow(ZARVO_WIN_ACK, 1, 31), {{32, 33}})
                                  .close(0)
                                  .put(oddWindow(ZARVO_WIN_FIN_ACK, 1, 33))
                                  .put(oddWindow(ZARVO_WIN_ACK, 2, 34))
                                  .bytes();
    // The setup byte is the three values combined, 22. The peer sends 10 bytes, and the read asks
    // for just as many.
    seeds["refused-reliable"] = StreamScript(2 | 4 | 16)
                                    .put(peerWindow(ZARVO_WIN_SYN_ACK, 30, 11))
                                    .write(1400)
                                    .put(peerWindow(ZARVO_WIN_ACK, 30, 12), {}, 10)
                                    .read(10)
                                    .bytes();
    return seeds;
}

// Seeds with CRYPTO payloads decode as valid only with a context.
bool needsContext(const std::string& name)
{
    // rfind with position 0 can match at the start of the name alone, so this is a prefix test:
    // "data-null" and "data-aes-chain" pass it. A new seed with a CRYPTO payload needs the prefix
    // or an entry here.
    return name.rfind("data-", 0) == 0 || name == "null-handshake" || name == "every-kind";
}

// Seeds meant to be well-formed must decode as valid packets on the target's
// receiving side, or the corpus starts the fuzzer from the wrong place.
bool checkSeeds(const Seeds& seeds, zarvo_fuzz::ContextKind kind)
{
    // Collected instead of returned at once, so that one run names each failing seed of the set.
    bool allValid = true;
    for (const auto& seed : seeds) {
        // These two are left out for every context kind, so nothing is asserted about how they
        // decode.
        if (seed.first == "short-header" || seed.first == "nested-60k")
            continue;
        // Without a context, a seed such as "data-null" is still written to the corpus but is not
        // decoded here, and neither outcome is reported.
        const bool expectValid = kind != zarvo_fuzz::ContextKind::none || !needsContext(seed.first);
        if (expectValid &&
            !zarvo_fuzz::decodePacket(seed.second.data(), seed.second.size(), kind)) {
            std::cerr << "seed " << seed.first << " does not decode as valid" << std::endl;
            allValid = false;
        }
    }
    return allValid;
}

// Creates the directory with any missing parents and accepts one that already exists. Files of the
// same name are overwritten, while other files in the directory stay, so seeds that were renamed
// or dropped remain until someone deletes them.
void writeSeeds(const boost::filesystem::path& dir, const Seeds& seeds)
{
    boost::filesystem::create_directories(dir);
    for (const auto& seed : seeds) {
        std::ofstream out((dir / (seed.first + ".bin")).string(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.second.data()), seed.second.size());
    }
}

} // namespace

// Returns 2 for wrong usage, 1 when a seed that should be valid does not decode, and 0 otherwise.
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
    // Sealed with the initiator's context, since decodePacket opens packets with the other side's.
    // This target has no context, so the seed shows it a sealed packet that it can't open.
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
    // The window and stream seeds are not packets but inputs of other formats, so they are written
    // without going through checkSeeds.
    writeSeeds(root / "fuzz_stream_window", windowSeeds());
    writeSeeds(root / "fuzz_stream_put", putSeeds());
    // The check runs after the writing, so the files are on disk even when the exit code is 1. The
    // first set that fails ends the chain, and later sets are then not checked.
    const bool valid = checkSeeds(nocontext, ContextKind::none) &&
                       checkSeeds(nullCode, ContextKind::nullCode) && checkSeeds(aes, ContextKind::aes);
    return valid ? 0 : 1;
}
