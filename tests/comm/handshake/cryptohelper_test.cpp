// The data-phase crypto helper: the packets it builds, its sequence counter,
// the client-to-device round trip and what decryptOne accepts and drops.
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontext.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "support/device_peer.h"
#include "support/log_capture.h"
#include "support/packet_log_level.h"
#include "support/test_file_selection.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace zarvo {
namespace {

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

const CryptoContext::code_t dataCodes[] = {CryptoContext::CRYPT_W_NULL_DATA,
                                           CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256};

// Every packet here comes from the connection's peer.
const CryptoHelper::Origin fromPeer = CryptoHelper::FROM_PEER;

const Bytes request = {'G', 'E', 'T', ' ', '/', 'q', 0x00, 0xFF};

std::shared_ptr<Packet> build(CryptoHelper& helper, uint16_t tag, const Bytes& data = request)
{
    return helper.encryptPacket(data.data(), data.size(), tag);
}

// Reads the counter by building a packet and dropping it, so each successful call uses up one
// number. The null pointer means that no override is given.
uint16_t nextSequence(CryptoHelper& helper)
{
    uint16_t used = 0;
    auto packet = helper.encryptPacket(request.data(), request.size(), 0, {}, nullptr, 0, used);
    EXPECT_TRUE(packet);
    return used;
}

struct Pending
{
    bool pending;
    uint32_t code;
    uint16_t tag;
};

Pending notification(CryptoHelper& helper)
{
    // The odd start values show whether the helper wrote to its outputs: with nothing pending,
    // code and tag must still be 0xDEAD and 0xBEEF. The call also clears what it returns, so a
    // second one finds nothing.
    Pending result{false, 0xDEAD, 0xBEEF};
    result.pending = helper.getAndResetNotification(result.code, result.tag);
    return result;
}

// A session context as a finished handshake leaves it.
class FinishedContext : public FacadeContext
{
public:
    FinishedContext() : FacadeContext(NSI{11, 12, 13}, 2) {}
    void print(std::ostream&) const override {}
};

TEST(CryptoHelper, TakesTheSessionFromTheFinishedHandshake)
{
    auto context = boost::make_shared<FinishedContext>();
    // Offered and agreed version differ, so the check for 2 proves that the helper takes
    // protocolVersion_.
    context->offeredVersion_ = 3;
    context->protocolVersion_ = 2;
    auto helper = CryptoHelper::createStdHelper(context);
    EXPECT_EQ((NSI{11, 12, 13}), helper->nsi());
    EXPECT_EQ(2, helper->protocolVersion());
    EXPECT_EQ(context->cryptoContext_, helper->cryptoContext());

    auto other = CryptoContext::createNullCrypto();
    EXPECT_EQ(other, CryptoHelper::createStdHelper(*context, other)->cryptoContext());
}

TEST(CryptoHelper, NullCryptoFollowsTheDataCode)
{
    EXPECT_TRUE(dataPhaseEnds(CryptoContext::CRYPT_W_NULL_DATA).client->hasNullCrypto());
    EXPECT_FALSE(dataPhaseEnds(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256).client->hasNullCrypto());
}

TEST(CryptoHelper, BuildsDataPacketsWithTheirTagPayloadsAndIntegrity)
{
    struct Row
    {
        uint16_t tag;
        size_t headerLength;
        uint8_t tagFlag;
    };
    // Tag 0 stands for no tag: the header stays at 16 bytes and the flag is clear. The other tags
    // set the flag and add 2 bytes, which gives 18.
    const Row rows[] = {{0, 16, 0}, {3, 18, Header::tagFlag}, {0x1005, 18, Header::tagFlag}};
    for (CryptoContext::code_t code : dataCodes) {
        for (const Row& row : rows) {
            DataPhaseEnds ends = dataPhaseEnds(code);
            const Bytes nonceBytes = {1, 2, 3};
            // Extra payloads keep their order and come before the CRYPTO payload, which is last.
            // The checks below compare pointers, so the very same objects must be in the packet.
            const Payloads::List extras = {
                std::make_shared<PayloadNonce>(nonceBytes.size(), nonceBytes.data()),
                std::make_shared<PayloadNotify>(PayloadNotify::MICRO_ACK, 0, nullptr)};
            uint16_t used = 0;
            auto packet = ends.client->encryptPacket(request.data(), request.size(), row.tag,
                                                     extras, nullptr, 5, used);
            ASSERT_TRUE(packet) << code << " tag " << row.tag;
            EXPECT_EQ(Header::DATA, packet->type());
            EXPECT_EQ(row.headerLength, packet->header().calculateHeaderLength());
            EXPECT_EQ(row.tagFlag, packet->header().flags() & Header::tagFlag);
            EXPECT_EQ(0, packet->header().flags() & Header::coFlag);
            EXPECT_EQ(5, packet->getHeaderRetrans());

            const Payloads& payloads = packet->payloads();
            ASSERT_EQ(3u, payloads.size());
            EXPECT_EQ(extras[0], payloads[0]);
            EXPECT_EQ(extras[1], payloads[1]);
            EXPECT_EQ(Payload::CRYPTO, payloads[2]->type());

            EXPECT_EQ(row.tag, packet->tag());
            const Bytes wire = wireBytes(packet);
            // The receiving end checks the tag over the finished wire bytes. The result is the
            // tag's length, 2 bytes for null data and 16 for AES, so it also proves which kind was
            // written.
            const int tagLength =
                ends.device->cryptoContext()->verifySharedIntegrity(code, wire.data(), wire.size());
            EXPECT_EQ(code == CryptoContext::CRYPT_W_NULL_DATA ? 2 : 16, tagLength) << code;
        }
    }
}

TEST(CryptoHelper, LogsControlMessagesAtTheirOwnLevel)
{
    DataPhaseEnds ends = dataPhaseEnds(CryptoContext::CRYPT_W_NULL_DATA);
    struct Row
    {
        LogMask::log_t level;
        uint16_t loggedTag;
        uint16_t silentTag;
    };
    // Each level shows one kind of tag: user2 logs tag 3 and not 0, user1 logs 0x2000 and not 3.
    const Row rows[] = {{LogMask::user2, 3, 0}, {LogMask::user1, 0x2000, 3}};
    for (const Row& row : rows) {
        PacketLogLevel level(Log::CRYPTO, row.level);
        LogCapture log;
        // The silent packet goes first because the capture keeps what it has seen; after the
        // logged one, the absence of the line couldn't be shown.
        build(*ends.client, row.silentTag);
        EXPECT_FALSE(log.contains("(7.9.0) Encrypted:")) << row.silentTag;
        build(*ends.client, row.loggedTag);
        EXPECT_TRUE(log.contains("(7.9.0) Encrypted:")) << row.loggedTag;
    }
}

TEST(CryptoHelper, SequenceNumbersSkipZeroAtTheWrap)
{
    DataPhaseEnds ends = dataPhaseEnds(CryptoContext::CRYPT_W_NULL_DATA);
    EXPECT_EQ(0, nextSequence(*ends.client));
    EXPECT_EQ(1, nextSequence(*ends.client));
    // Sets the number the next packet gets. A fresh counter starts at 0, but the wrap leaves 0
    // out: after 0xFFFF comes 1, so the four packets carry 0xFFFE, 0xFFFF, 1 and 2.
    ends.client->setSequenceCounter(0xFFFE);
    std::vector<uint16_t> used;
    for (int i = 0; i < 4; ++i)
        used.push_back(nextSequence(*ends.client));
    EXPECT_EQ((std::vector<uint16_t>{0xFFFE, 0xFFFF, 1, 2}), used);
}

TEST(CryptoHelper, AnOverrideIsReportedAndLeavesTheCounterAlone)
{
    DataPhaseEnds ends = dataPhaseEnds(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    ends.client->setSequenceCounter(3);
    const uint16_t held = 77;
    uint16_t used = 0;
    // A non-null pointer replaces the counter's number for this one packet. 77 is used and
    // reported while the counter stays at 3, so the next ordinary packet gets 3 and moves it to 4.
    auto packet = ends.client->encryptPacket(request.data(), request.size(), 0, {}, &held, 1, used);
    ASSERT_TRUE(packet);
    EXPECT_EQ(77, used);
    EXPECT_EQ(77, packet->sequence());
    EXPECT_EQ(3, ends.client->sequenceCounter());
    EXPECT_EQ(3, nextSequence(*ends.client));
    EXPECT_EQ(4, ends.client->sequenceCounter());
}

TEST(CryptoHelper, AFailedBuildReportsTheNumberButConsumesNone)
{
    auto context = CryptoContext::createNullCrypto();
    // setDataMode accepts this code, but encryptPacket can't build with it, which gives a failure
    // after the number was picked. used reports 9 and the counter stays at 9, so a failure leaves
    // no gap in the numbers.
    ASSERT_TRUE(context->setDataMode(CryptoContext::CRYPT_W_BF_HMAC_SHA1));
    CryptoHelper helper(context, NSI{1, 2, 0}, 2);
    helper.setSequenceCounter(9);
    uint16_t used = 0;
    EXPECT_FALSE(helper.encryptPacket(request.data(), request.size(), 0, {}, nullptr, 0, used));
    EXPECT_EQ(9, used);
    EXPECT_EQ(9, helper.sequenceCounter());
}

TEST(CryptoHelper, ACopySharesTheSessionButNotTheCounterOrNotification)
{
    DataPhaseEnds ends = dataPhaseEnds(CryptoContext::CRYPT_W_NULL_DATA);
    ends.device->setSequenceCounter(40);
    ASSERT_TRUE(ends.device->decryptOne(
        receivedPacket(bareNotification(ends.device->nsi(), PayloadNotify::MICRO_ACK, 0)), fromPeer));
    CryptoHelper copy(*ends.device);
    EXPECT_EQ(ends.device->cryptoContext(), copy.cryptoContext());
    EXPECT_EQ(ends.device->nsi(), copy.nsi());
    EXPECT_EQ(0, copy.sequenceCounter());
    // The copy is asked first, so the next line also shows that asking it took nothing from the
    // original.
    EXPECT_FALSE(notification(copy).pending);
    EXPECT_TRUE(notification(*ends.device).pending);

    copy.setSequenceCounter(5);
    // init chooses the type of the packets built from now on and sets the counter back, here from
    // 5 to 0.
    copy.init(Header::U_PUSH);
    EXPECT_EQ(0, copy.sequenceCounter());
    EXPECT_EQ(Header::U_PUSH, build(copy, 0)->type());
}

TEST(CryptoHelper, RoundTripFromClientToDevice)
{
    for (CryptoContext::code_t code : dataCodes) {
        DataPhaseEnds ends = dataPhaseEnds(code);
        for (const Bytes& data : {request, Bytes(1200, 0x5A), Bytes()}) {
            for (uint16_t tag : {0, 3, 0x1005, 0x2000}) {
                // Goes through the wire bytes and a newly parsed packet, so the device sees
                // nothing of the sender's object, only what was really encoded.
                auto packet = receivedPacket(wireBytes(build(*ends.client, tag, data)));
                ASSERT_TRUE(ends.device->decryptOne(packet, fromPeer)) << code << " " << data.size();
                EXPECT_EQ(tag, packet->tag());
                const auto crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
                ASSERT_TRUE(crypto && crypto->getData());
                EXPECT_EQ(data, *crypto->getData()) << code;
            }
        }
        // And back, device to client.
        auto answer = receivedPacket(wireBytes(build(*ends.device, 0)));
        EXPECT_TRUE(ends.client->decryptOne(answer, fromPeer)) << code;
        EXPECT_FALSE(notification(*ends.client).pending);
    }
}

TEST(CryptoHelper, NeitherEndOpensItsOwnAesPackets)
{
    DataPhaseEnds ends = dataPhaseEnds(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    // A packet handed back to its sender is refused: under AES the helper opens what the other end
    // built, not what it built itself.
    EXPECT_FALSE(ends.client->decryptOne(receivedPacket(wireBytes(build(*ends.client, 0))), fromPeer));
}

// A packet that passes the integrity check but carries the data under
// another code than the session's.
Bytes otherCodePacket(CryptoHelper& sender)
{
    const auto& context = sender.cryptoContext();
    // Takes the code the session does not use: AES data inside a null session, null data inside an
    // AES session.
    const bool nullSession = context->dataCode_ == CryptoContext::CRYPT_W_NULL_DATA;
    auto other = nullSession ? aesContextPair().second : CryptoContext::createNullCrypto();
    auto packet = std::make_shared<Packet>(2, Header::DATA, sender.nsi(), 1, 0);
    packet->insertPayload(std::make_shared<PayloadCrypto>(
        other->dataCode_, other, std::make_shared<IBufferOwner>(request.data(), request.size())));
    EXPECT_TRUE(packet->encode());
    Bytes bytes = wireBytes(packet);
    // Written last, over the encoded bytes and with the session's own code. A change to the bytes
    // after this would fail the integrity check, and the packet would be dropped for that instead
    // of for its code.
    context->insertSharedIntegrity(context->dataCode_, bytes.data(), bytes.size());
    return bytes;
}

// A NOTIFY whose last bytes hold a valid integrity tag.
Bytes taggedNotification(CryptoHelper& sender)
{
    const auto& context = sender.cryptoContext();
    // The 16 zero bytes make room for the longer of the two tags, 16 bytes with AES and 2 with
    // null data, so that writing the tag leaves the NOTIFY's own fields alone. Without a tag the
    // same kind of packet is accepted as a bare NOTIFY.
    Bytes bytes = bareNotification(sender.nsi(), PayloadNotify::MICRO_ACK, 0, Bytes(16, 0));
    context->insertSharedIntegrity(context->dataCode_, bytes.data(), bytes.size());
    return bytes;
}

TEST(CryptoHelper, DecryptOneAcceptsAndDropsAsItShould)
{
    PacketLogLevel badIntegrity(Log::CRYPTO, LogMask::user4);
    PacketLogLevel trace(Log::CRYPTO, LogMask::trace);
    struct Row
    {
        const char* name;
        Bytes (*make)(CryptoHelper& device);
        bool accepted;
        // What the client reports afterwards. A packet can be refused and still leave a
        // notification, as exception 0x8001 does.
        Pending after;
        const char* logged; // nullptr: none of the lines below
    };
    const Pending none{false, 0xDEAD, 0xBEEF};
    const Row rows[] = {
        {"flipped byte",
         [](CryptoHelper& device) {
             Bytes data = wireBytes(build(device, 0));
             data[data.size() / 2] ^= 0x01;
             return data;
         },
         false, none, " Bad Integrity ("},
        {"other CRYPTO code", otherCodePacket, false, none, nullptr},
        {"U_CONNECT",
         [](CryptoHelper& device) {
             Bytes data = wireBytes(build(device, 0));
             // Byte 8 holds the packet type. Changing it also spoils the integrity tag, yet the
             // row expects only the U_CONNECT line, so the type has to be looked at before the
             // tag.
             data[8] = Header::U_CONNECT;
             return data;
         },
         false, none, "U_CONNECT packet dropped"},
        {"bare NOTIFY",
         [](CryptoHelper& device) { return bareNotification(device.nsi(), 0x8009, 0x2000, {0xAB}); },
         true, {true, 0x8009, 0x2000}, " NO RECEIVER OF NOTIFICATION DATA: "},
        {"bare NOTIFY of another session",
         [](CryptoHelper& device) {
             return bareNotification(NSI{device.nsi().cp + 1, device.nsi().sp, 0}, 0x8009, 0x2000);
         },
         false, none, " Unprotected packet dropped: "},
        {"NOTIFY with a valid tag", taggedNotification, false, none, nullptr},
        {"exception of 2 bytes",
         [](CryptoHelper& device) { return deviceException(device, 0, 1, {0x80, 0x01}); }, false,
         none, " Exception can't be read"},
        {"exception 0x8001",
         [](CryptoHelper& device) {
             // The four bytes are read high byte first and give 0x8001. The packet isn't passed on
             // as data; its code and tag reach the caller through the notification.
             return deviceException(device, 0x2000, 1, {0x00, 0x00, 0x80, 0x01});
         },
         false, {true, 0x8001, 0x2000}, nullptr},
        {"0 data bytes", [](CryptoHelper& device) { return wireBytes(build(device, 0x1005, {})); },
         true, none, nullptr},
    };
    const char* const lines[] = {" Bad Integrity (", "U_CONNECT packet dropped",
                                 " NO RECEIVER OF NOTIFICATION DATA: ", " Exception can't be read",
                                 " Unprotected packet dropped: "};
    for (CryptoContext::code_t code : dataCodes) {
        for (const Row& row : rows) {
            DataPhaseEnds ends = dataPhaseEnds(code);
            const Bytes datagram = row.make(*ends.device);
            ASSERT_FALSE(datagram.empty()) << row.name;
            // Starts after the datagram is made, so lines logged while building it are not counted
            // as the client's.
            LogCapture log;
            EXPECT_EQ(row.accepted, ends.client->decryptOne(receivedPacket(datagram), fromPeer).process)
                << row.name << " " << code;
            const Pending after = notification(*ends.client);
            EXPECT_EQ(row.after.pending, after.pending) << row.name << " " << code;
            EXPECT_EQ(row.after.code, after.code) << row.name << " " << code;
            EXPECT_EQ(row.after.tag, after.tag) << row.name << " " << code;
            for (const char* line : lines) {
                // Every listed line is tested for every row, which catches a packet dropped for
                // the wrong reason. The null check must come first, since a std::string can't be
                // made from a null pointer.
                const bool expected = row.logged && std::string(row.logged) == line;
                EXPECT_EQ(expected, log.contains(line)) << row.name << ": " << line;
            }
        }
    }
}

TEST(CryptoHelper, ZeroDataBytesGiveAnEmptyBuffer)
{
    for (CryptoContext::code_t code : dataCodes) {
        DataPhaseEnds ends = dataPhaseEnds(code);
        // A null pointer is allowed with length 0. The receiver must get an empty buffer, not a
        // null one, so that an empty reply differs from a packet without data.
        auto packet = receivedPacket(wireBytes(ends.device->encryptPacket(nullptr, 0, 0x1005)));
        ASSERT_TRUE(ends.client->decryptOne(packet, fromPeer)) << code;
        const auto crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
        ASSERT_TRUE(crypto && crypto->getData()) << code;
        EXPECT_TRUE(crypto->getData()->empty()) << code;
    }
}

TEST(CryptoHelper, APendingNotificationIsGivenOnceAndAShortExceptionLeavesIt)
{
    DataPhaseEnds ends = dataPhaseEnds(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
    EXPECT_TRUE(ends.client->decryptOne(
        receivedPacket(bareNotification(ends.client->nsi(), PayloadNotify::MICRO_ACK, 7)), fromPeer));
    // Two bytes are too few to read as an exception, so the packet is dropped and doesn't touch
    // the waiting notification, whose tag 7 is still there below.
    EXPECT_FALSE(ends.client->decryptOne(
        receivedPacket(deviceException(*ends.device, 0, 2, {0x80, 0x01})), fromPeer));
    const Pending first = notification(*ends.client);
    EXPECT_TRUE(first.pending);
    EXPECT_EQ(PayloadNotify::MICRO_ACK, first.code);
    EXPECT_EQ(7, first.tag);
    EXPECT_FALSE(notification(*ends.client).pending);
}

TEST(CryptoHelper, ANewerNotificationReplacesAnUnfetchedOne)
{
    DataPhaseEnds ends = dataPhaseEnds(CryptoContext::CRYPT_W_NULL_DATA);
    ends.client->decryptOne(receivedPacket(bareNotification(ends.client->nsi(), 3, 0)), fromPeer);
    // The helper holds one notification, not a queue. This one has code 0x8005 and tag 9 and
    // overwrites code 3, which is lost because nobody fetched it.
    ends.client->decryptOne(receivedPacket(deviceException(*ends.device, 9, 2, {0, 0, 0x80, 0x05})),
                            fromPeer);
    const Pending latest = notification(*ends.client);
    EXPECT_EQ(0x8005u, latest.code);
    EXPECT_EQ(9, latest.tag);
}

// A packet the device sends, and where from.
struct Sent
{
    CryptoHelper::Origin origin;
    // Rows fill this as tag, sequence number, resend count and flags, so {control, 8, 1} is
    // control message 8 sent again.
    DeviceHeader header;
};

const CryptoHelper::Origin elsewhere = CryptoHelper::FROM_ELSEWHERE;
const uint8_t response = Header::responseFlag;
const uint16_t control = 3;
const uint16_t stream = 0x1005;

// Each row sends some packets of the device, then one from elsewhere, and
// tells whether that one is processed and makes its sender trusted. Only a
// packet the device numbered on its own and 1 to 1,024 past the highest such
// number before earns trust; under null crypto nothing else from elsewhere
// even passes.
TEST(CryptoHelper, OnlyAFreshPacketOfThePeerTrustsItsSender)
{
    const auto aes = CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;
    const auto none = CryptoContext::CRYPT_W_NULL_DATA;
    struct Row
    {
        const char* name;
        CryptoContext::code_t code;
        // Run through the same client first to set the highest number it knows. From the peer,
        // 9000 after 7 is taken over despite the gap, so 9001 is trusted. From elsewhere, 20000
        // after 7 is too far ahead and changes nothing, so 20001 is still measured against 7.
        std::vector<Sent> before;
        // From elsewhere; a replay sends the last packet before again, byte for byte.
        DeviceHeader tested;
        bool replay;
        bool ownSession;
        // Under AES a packet from elsewhere can be processed without its sender being trusted.
        // Under null crypto both go together, so an untrusted one is dropped. Even a dropped first
        // packet counts for the numbering: 7 from elsewhere is not trusted, but makes 8 the next
        // one.
        bool processed;
        bool trusted;
    };
    // Distances are counted modulo 65,536. After 7, 1031 is 1,024 ahead and still trusted, 1032 is
    // 1,025 ahead and not. After 0xFF00, 0x0300 is also 1,024 ahead, since 0xFF00 + 0x400 =
    // 0x10300. A repeat has distance 0 and number 6 has distance 65,535, so neither is trusted.
    const Row rows[] = {
        {"a replay", aes, {{fromPeer, {control, 7}}}, {}, true, true, true, false},
        {"the next keep-alive", aes, {{fromPeer, {control, 7}}}, {control, 8}, false, true, true, true},
        {"the next stream segment", aes, {{fromPeer, {control, 7}}}, {stream, 8}, false, true, true, true},
        {"the same number again", aes, {{fromPeer, {control, 7}}}, {stream, 7}, false, true, true, false},
        {"1,024 ahead", aes, {{fromPeer, {control, 7}}}, {control, 1031}, false, true, true, true},
        {"1,025 ahead", aes, {{fromPeer, {control, 7}}}, {control, 1032}, false, true, true, false},
        {"one behind", aes, {{fromPeer, {control, 7}}}, {control, 6}, false, true, true, false},
        {"across the wrap", aes, {{fromPeer, {control, 0xFFFF}}}, {control, 1}, false, true, true, true},
        {"1,024 ahead across the wrap", aes, {{fromPeer, {control, 0xFF00}}}, {control, 0x0300}, false, true, true,
         true},
        {"a response", aes, {{fromPeer, {control, 7}}}, {control, 8, 0, response}, false, true, true, false},
        {"a retransmission", aes, {{fromPeer, {control, 7}}}, {control, 8, 1}, false, true, true, false},
        // A reply carries the number of the client's request.
        {"user data", aes, {{fromPeer, {control, 7}}}, {0, 8}, false, true, true, false},
        {"the first packet", aes, {}, {control, 8}, false, true, true, false},
        {"after responses only", aes, {{fromPeer, {0, 7}}, {fromPeer, {control, 8, 0, response}}}, {control, 9},
         false, true, true, false},
        {"after the peer's packets passed a gap", aes, {{fromPeer, {control, 7}}, {fromPeer, {control, 9000}}},
         {control, 9001}, false, true, true, true},
        // A packet from half the number space back looks ahead, but far ahead.
        {"after a replay from long ago", aes, {{fromPeer, {control, 7}}, {elsewhere, {control, 20000}}},
         {control, 20001}, false, true, true, false},
        {"unencrypted, the next keep-alive", none, {{fromPeer, {control, 7}}}, {control, 8}, false, true, true, true},
        {"unencrypted, a replay", none, {{fromPeer, {control, 7}}}, {}, true, true, false, false},
        {"unencrypted, a response", none, {{fromPeer, {control, 7}}}, {control, 8, 0, response}, false, true, false,
         false},
        {"unencrypted, the first packet", none, {}, {control, 8}, false, true, false, false},
        {"unencrypted, the second of a device that answers from elsewhere", none, {{elsewhere, {control, 7}}},
         {control, 8}, false, true, true, true},
        {"unencrypted, another session", none, {{fromPeer, {control, 7}}}, {control, 8}, false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DataPhaseEnds ends = dataPhaseEnds(row.code);
        Bytes last;
        for (const Sent& sent : row.before) {
            last = deviceDataPacket(*ends.device, ends.device->nsi(), sent.header, request);
            ends.client->decryptOne(receivedPacket(last), sent.origin);
        }
        const NSI own = ends.device->nsi();
        const NSI nsi = row.ownSession ? own : NSI{own.cp + 1, own.sp, 0};
        // A replay needs at least one packet in before, or last would be empty, and it ignores
        // row.tested. The others are built now, with the row's own number.
        const Bytes tested = row.replay ? last : deviceDataPacket(*ends.device, nsi, row.tested, request);
        const CryptoHelper::Checked checked = ends.client->decryptOne(receivedPacket(tested), elsewhere);
        EXPECT_EQ(row.processed, checked.process);
        EXPECT_EQ(row.trusted, checked.trustsSender);
    }
}

} // namespace
} // namespace zarvo
