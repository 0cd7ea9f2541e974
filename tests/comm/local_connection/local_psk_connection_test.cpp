// The pre-shared-key LAN connect exchange against the test device on
// 127.0.0.1: a known-answer check of both requests and of the data-phase
// keys computed independently with OpenSSL, the failures of each phase, the
// abort datagram, and aborts racing the exchange.
#include "comm/local_connection/local_psk_connection.h"

#include "comm/packet/payloadcrypto.h"
#include "support/callback_recorder.h"
#include "support/lan_test_device.h"
#include "support/log_capture.h"
#include "support/packet_fixtures.h"
#include "support/test_file_selection.h"
#include "support/threads_test_util.h"
#include "support/zarvo_error_code.h"
#include "util/zarvo_error.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <random>
#include <thread>

namespace zarvo {
namespace {

using zarvo::test::zarvoError;

using namespace std::chrono_literals;
using zarvo_test::LanTestDevice;
using Replies = LanTestDevice::Replies;
using PskFault = LanTestDevice::PskFault;
using PskRecorder = zarvo_test::CallbackRecorder<LocalPskOutcome>;

ZARVO_TEST_FILE_ENVIRONMENT(new PacketTestEnvironment);

constexpr uint32_t pskClientPart = 0x0A0B0C0D;
// How long a test waits for the outcome of an attempt.
constexpr std::chrono::seconds pskOutcomeWait(5);

// The range from..from+count must lie inside bytes: nothing here checks it, so tests assert a
// datagram's size before slicing it at fixed offsets.
Bytes slice(const Bytes& bytes, size_t from, size_t count)
{
    return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

Bytes hmacSha256(const Bytes& key, const Bytes& data)
{
    Bytes out(32);
    unsigned length = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &length);
    return out;
}

// K = HMAC(first, second); T1 | T2 | T3 with the seed `first`.
Bytes keyMaterial(const Bytes& first, const Bytes& second)
{
    // K is computed once and keys all three rounds. With previous empty at first, T1 = HMAC(K,
    // first | 1), then T2 = HMAC(K, T1 | first | 2), and T3 likewise from T2.
    const Bytes k = hmacSha256(first, second);
    Bytes material, previous;
    for (uint8_t counter = 1; counter <= 3; ++counter) {
        Bytes data = concat({previous, first, Bytes{counter}});
        previous = hmacSha256(k, data);
        material.insert(material.end(), previous.begin(), previous.end());
    }
    // Three 32-byte blocks make 96 bytes. The tests use 0..15 as the AES key, 32..63 as one HMAC
    // key and 64..95 as another.
    return material;
}

Bytes aesCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& cipher)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // EVP_DecryptUpdate may write up to one block more than its input length, hence the 16 spare
    // bytes. The final resize cuts the buffer to the real length, without the padding.
    Bytes plain(cipher.size() + 16);
    int n = 0, tail = 0;
    EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EXPECT_EQ(EVP_DecryptUpdate(context, plain.data(), &n, cipher.data(), int(cipher.size())), 1);
    // The final step checks and strips the padding, so a wrong key or IV usually shows up here as
    // a failed expectation: 80 cipher bytes holding 72 bytes of data end in 8 bytes of padding.
    EXPECT_EQ(EVP_DecryptFinal_ex(context, plain.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(context);
    plain.resize(size_t(n + tail));
    return plain;
}

// The last 16 bytes are the tag over the rest under the HMAC key.
void expectTag(const Bytes& datagram, const Bytes& hmacKey)
{
    // The datagram must hold at least 16 bytes, or the unsigned subtraction wraps. The HMAC gives
    // 32 bytes, of which the first 16 are compared.
    const Bytes covered = slice(datagram, 0, datagram.size() - 16);
    EXPECT_EQ(slice(hmacSha256(hmacKey, covered), 0, 16), slice(datagram, datagram.size() - 16, 16));
}

Bytes bytesOf(const std::array<uint8_t, 32>& value) { return Bytes(value.begin(), value.end()); }

// Seals with one context, checks and opens with the other.
void expectOpens(const boost::shared_ptr<CryptoContext>& sealer, const boost::shared_ptr<CryptoContext>& opener)
{
    const Bytes data = {1, 2, 3, 4, 5};
    std::shared_ptr<Packet> packet = Packet::create(sealedDataPacket(sealer, data));
    // The tag is checked before the payloads are decrypted. A failed ASSERT leaves only this
    // helper, so the calling test still runs on.
    ASSERT_TRUE(packet->verifySharedIntegrity(opener));
    ASSERT_TRUE(packet->readPayloads(opener));
    auto crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    ASSERT_TRUE(crypto && crypto->getData());
    EXPECT_EQ(*crypto->getData(), data);
}

class LocalPskConnectionTest : public ::testing::Test
{
protected:
    LocalConnectionOptions testOptions() const
    {
        LocalConnectionOptions options;
        options.deviceId = "lan-device";
        options.nsi = pskClientPart;
        LocalConnectionPsk psk;
        psk.keyId.fill(0x21);
        // The device holds the same key, so both sides derive the same material from it and the
        // device id. The key id above comes back as 16 bytes of 0x21 in the connect request.
        psk.key = LanTestDevice::testKey();
        options.psk = psk;
        // At most three requests per phase, 100 ms apart. A phase that gets no usable answer runs
        // out of them and ends in error 23.
        options.resendInterval = 100;
        options.resendCount = 3;
        return options;
    }

    // For the cases that count the requests of phases the device answers at
    // once: a resend falls due only after twice the wait for an outcome, so
    // a loaded machine that delays an answer cannot add a request.
    LocalConnectionOptions answeredOptions() const
    {
        LocalConnectionOptions options = testOptions();
        // Twice 5 s gives 10000 ms, so runAttempt stops waiting before the first resend is due.
        options.resendInterval = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(pskOutcomeWait).count();
        return options;
    }

    LocalPskOutcome runAttempt(const LocalConnectionOptions& options)
    {
        // Declared outside the inner scope so that it outlives the connection: a callback made
        // while the connection is being destroyed would still be recorded and counted below.
        PskRecorder recorder;
        {
            LocalPskConnection connection(options, device_.discovered(), recorder.callback());
            auto calls = recorder.waitFor(1, pskOutcomeWait);
            EXPECT_EQ(calls.size(), 1u);
            // Without this return, front() below would read an empty list. The -1 matches no code
            // expected in this file, so the calling test fails as well.
            if (calls.empty())
                return zarvoError(-1);
        }
        // Nothing signals that no second callback comes: the abort of the
        // dropped attempt runs on its strand at once.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(recorder.calls().size(), 1u);
        // The outcome must arrive from another thread, not from inside the constructor or
        // destructor called here.
        EXPECT_FALSE(recorder.ranOnCallerThread());
        return std::get<0>(recorder.calls().front());
    }

    static boost::system::error_code errorOf(const LocalPskOutcome& outcome)
    {
        // A success turns into the empty error code, so comparing it with an expected error fails
        // the test instead of throwing from std::get.
        return outcome.index() == 0 ? std::get<0>(outcome) : boost::system::error_code();
    }

    // Counts from the start of the test, over all its attempts, so loops compare against a count
    // taken before. An abort datagram also has type U_CONNECT_PSK and is counted with the connect
    // requests.
    size_t sent(Header::type_t type) const { return device_.receivedOfType(type).size(); }

    LanTestDevice device_;
};

TEST_F(LocalPskConnectionTest, FullExchangeMatchesAnIndependentComputation)
{
    LocalPskOutcome outcome = runAttempt(answeredOptions());
    ASSERT_EQ(outcome.index(), 1u) << errorOf(outcome).message();
    const LocalPskResult& result = std::get<1>(outcome);
    // 7 is the device's part of the NSI, learned from its answer; the request carried only the
    // client's part.
    EXPECT_EQ(result.nsi, (NSI{pskClientPart, 7, 0}));
    EXPECT_EQ(result.endpoint, device_.endpoint());
    EXPECT_TRUE(result.socket && result.socket->is_open());

    // The nonces and random values differ from run to run, so they are taken from the device's
    // side of the exchange. The keys are then derived here without the client's own code.
    const SharedKeyHandshake handshake = device_.handshake();
    const std::string id = "lan-device";
    const std::array<uint8_t, 16> key = LanTestDevice::testKey();
    const Bytes material = keyMaterial(Bytes(id.begin(), id.end()), Bytes(key.begin(), key.end()));
    // Both requests are encrypted with aesA and tagged with hmac1, the second 32-byte block. Bytes
    // 64..95 are not needed for what the client sends.
    const Bytes aesA = slice(material, 0, 16), hmac1 = slice(material, 32, 32);

    ASSERT_EQ(sent(Header::U_CONNECT_PSK), 1u);
    const Bytes connect = device_.receivedOfType(Header::U_CONNECT_PSK)[0].bytes;
    ASSERT_EQ(connect.size(), 143u);
    expectTag(connect, hmac1);
    // KEY_ID at 16, CAPABILITY at 36, NONCE at 53, CRYPTO at 89: code, IV, one block, tag.
    EXPECT_EQ(slice(connect, 20, 16), Bytes(16, 0x21));
    EXPECT_EQ(slice(connect, 57, 32), bytesOf(handshake.initiatorNonce_));
    // The length 54 is 4 header bytes, 2 code bytes, 16 of IV, 16 of cipher and 16 of tag, which
    // ends the datagram at 89 + 54 = 143.
    EXPECT_EQ(slice(connect, 89, 6), (Bytes{0x36, 0, 0, 54, 0x23, 0x0A}));
    // An empty plaintext still takes one whole block of padding, so the single block must decrypt
    // to nothing.
    EXPECT_TRUE(aesCbcDecrypt(aesA, slice(connect, 95, 16), slice(connect, 111, 16)).empty());

    ASSERT_EQ(sent(Header::U_VERIFY_PSK), 1u);
    const Bytes verify = device_.receivedOfType(Header::U_VERIFY_PSK)[0].bytes;
    ASSERT_EQ(verify.size(), 134u);
    expectTag(verify, hmac1);
    // 118 = 4 + 2 + 16 of IV + 80 of cipher + 16 of tag. The IV therefore starts at 22, the cipher
    // at 38 and the tag at 118 of the 134 bytes.
    EXPECT_EQ(slice(verify, 16, 6), (Bytes{0x36, 0x01, 0, 118, 0x23, 0x0A}));
    const Bytes inner = aesCbcDecrypt(aesA, slice(verify, 22, 16), slice(verify, 38, 80));
    // Two payloads of 4 + 32 bytes: the client's random value, then the device's nonce sent back.
    // Together they are 72 bytes, padded to the 80 decrypted above.
    EXPECT_EQ(inner, concat({Bytes{0x51, 0, 0, 36}, bytesOf(handshake.initiatorRandom_), Bytes{0x32, 0, 0, 36},
                             bytesOf(handshake.responderNonce_)}));

    // The data phase, keyed from the four values.
    const Bytes dataMaterial =
        keyMaterial(concat({bytesOf(handshake.initiatorNonce_), bytesOf(handshake.responderNonce_)}),
                    concat({bytesOf(handshake.initiatorRandom_), bytesOf(handshake.responderRandom_)}));
    ASSERT_TRUE(result.cryptoContext);
    // Each direction has its own HMAC key: the client seals with bytes 32..63 and the device with
    // 64..95. Were the two swapped, both tag checks would fail.
    expectTag(sealedDataPacket(result.cryptoContext, {9}), slice(dataMaterial, 32, 32));
    ASSERT_TRUE(device_.dataContext());
    expectTag(sealedDataPacket(device_.dataContext(), {9}), slice(dataMaterial, 64, 32));
    expectOpens(result.cryptoContext, device_.dataContext());
    expectOpens(device_.dataContext(), result.cryptoContext);
}

TEST_F(LocalPskConnectionTest, CopiesOfTheResultShareSocketAndContext)
{
    LocalPskOutcome outcome = runAttempt(testOptions());
    ASSERT_EQ(outcome.index(), 1u);
    auto original = std::make_unique<LocalPskResult>(std::get<1>(outcome));
    LocalPskResult copy = *original;
    EXPECT_EQ(copy.socket, original->socket);
    EXPECT_EQ(copy.cryptoContext, original->cryptoContext);
    // Both earlier owners go away, the heap copy here and the outcome on the next line, so the
    // copy alone must keep the context usable and the socket open.
    original.reset();
    outcome = LocalPskOutcome();
    expectOpens(copy.cryptoContext, device_.dataContext());
    EXPECT_TRUE(copy.socket->is_open());
    // An error code of either category must select the error alternative, index 0, both on
    // construction and on assignment.
    LocalConnectionResult error = zarvoError(16);
    EXPECT_EQ(error.index(), 0u);
    error = boost::system::error_code(5, boost::system::system_category());
    EXPECT_EQ(error.index(), 0u);
}

TEST_F(LocalPskConnectionTest, HandedOverSocketGetsTheNextDatagramWhileTheAttemptLives)
{
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    EXPECT_TRUE((zarvo_test::attemptHandsOverItsSocketIdle<LocalPskConnection, LocalPskOutcome>(
        testOptions(), device_)));
}

TEST_F(LocalPskConnectionTest, StartUpErrorsArePostedWithoutADatagram)
{
    // runAttempt also checks that the callback came from another thread, which is what shows that
    // these errors are posted rather than delivered from the constructor.
    LocalConnectionOptions noKey = testOptions();
    noKey.psk.reset();
    EXPECT_EQ(errorOf(runAttempt(noKey)), zarvoError(29));
    LocalConnectionOptions noNsi = testOptions();
    noNsi.nsi.reset();
    EXPECT_EQ(errorOf(runAttempt(noNsi)), zarvoError(22));
    EXPECT_TRUE(device_.received().empty());
}

TEST_F(LocalPskConnectionTest, FlawedConnectAnswers)
{
    struct Case
    {
        const char* what;
        PskFault fault;
        int error;
        size_t connects;
        const char* line;
    };
    // Only the wrong echoed nonce ends the attempt at once, with its own error 30. The other
    // answers are dropped as if they had not come, so three connects go out and the result is 23.
    const Case cases[] = {
        {"echoed nonce differs", PskFault::WrongEchoedNonce, 30, 1, ""},
        {"31-byte nonce", PskFault::ShortNonce, 23, 3, ""},
        {"broken tag", PskFault::BrokenTag, 23, 3, ""},
        {"no response flag", PskFault::NoResponseFlag, 23, 3, ""},
        {"other client part", PskFault::OtherClientPart, 23, 3,
         "nsi received in U_CONNECT_PSK packet does not match nsi provided"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        device_.setPskFault(row.fault);
        LogCapture log;
        const size_t connects = sent(Header::U_CONNECT_PSK);
        const size_t verifies = sent(Header::U_VERIFY_PSK);
        // An answer that ends the attempt is counted once; one the attempt
        // ignores draws the resends of the whole budget.
        EXPECT_EQ(errorOf(runAttempt(row.connects == 1 ? answeredOptions() : testOptions())), zarvoError(row.error));
        EXPECT_EQ(sent(Header::U_CONNECT_PSK) - connects, row.connects);
        // No flawed answer may move the client on to the verify phase.
        EXPECT_EQ(sent(Header::U_VERIFY_PSK), verifies);
        if (*row.line) {
            EXPECT_TRUE(log.contains(row.line));
        }
    }
    // No abort datagram went out: every connect datagram is a request.
    for (const auto& received : device_.receivedOfType(Header::U_CONNECT_PSK))
        EXPECT_EQ(received.bytes[11], 0);
}

TEST_F(LocalPskConnectionTest, DeviceWithoutBit8GetsTheAbortDatagramThen35)
{
    // 0x061 sets bits 0, 5 and 6; bit 8 would be 0x100.
    device_.setPskCapabilityBits(0x061);
    EXPECT_EQ(errorOf(runAttempt(answeredOptions())), zarvoError(35));
    // The outcome can reach the test before the device has recorded the abort datagram, so wait
    // for both the request and the abort.
    ASSERT_TRUE(device_.waitFor(2, 5s));
    auto connects = device_.receivedOfType(Header::U_CONNECT_PSK);
    ASSERT_EQ(connects.size(), 2u);
    // The device part is 0 here even though the device has answered. An abort in the verify phase
    // carries the 7 instead.
    EXPECT_EQ(connects[1].bytes, LanTestDevice::packetBytes(Header::U_CONNECT_PSK, Header::exceptionFlag, pskClientPart,
                                                            0, LanTestDevice::notifyPayload(0x800E, {})));
    // 16 bytes of packet header and a notify payload of 8: 4 bytes of header and the 4-byte code,
    // with no data.
    EXPECT_EQ(connects[1].bytes.size(), 24u);
}

TEST_F(LocalPskConnectionTest, SilenceInEachPhaseHasItsOwnBudget)
{
    device_.silence();
    EXPECT_EQ(errorOf(runAttempt(testOptions())), zarvoError(23));
    EXPECT_EQ(sent(Header::U_CONNECT_PSK), 3u);
    auto connects = device_.receivedOfType(Header::U_CONNECT_PSK);
    EXPECT_EQ(connects[1].bytes.size(), 143u);

    // This script takes over from the silence: connects get the normal answer and verify requests
    // get none. Byte 8 of a datagram is its packet type.
    device_.setScript([](const LanTestDevice::Received& received, const Replies& defaults) {
        return received.bytes[8] == Header::U_VERIFY_PSK ? Replies() : defaults;
    });
    // The connect phase is answered at once, but a loaded machine may
    // deliver the answer after a resend: the verify phase's budget is whole
    // however many connects went out.
    EXPECT_EQ(errorOf(runAttempt(testOptions())), zarvoError(23));
    // The three unanswered connects of the first attempt are still counted, and the second attempt
    // adds at least one.
    EXPECT_GE(sent(Header::U_CONNECT_PSK), 4u);
    EXPECT_EQ(sent(Header::U_VERIFY_PSK), 3u);
}

TEST_F(LocalPskConnectionTest, RefusalsAndExceptionsOfEachPhaseAreMapped)
{
    struct Case
    {
        const char* what;
        Header::type_t type;
        uint8_t flags;
        uint32_t notify;
        int error;
    };
    const Case cases[] = {
        {"connect exception", Header::U_CONNECT_PSK, Header::exceptionFlag, 0x8009, 24},
        {"connect exception response", Header::U_CONNECT_PSK, 0x03, 0x800F, 32},
        {"verify exception", Header::U_VERIFY_PSK, Header::exceptionFlag, 0x8004, 25},
        {"verify refusal", Header::U_VERIFY_PSK, Header::responseFlag, 0x8011, 33},
        {"verify refusal, capabilities", Header::U_VERIFY_PSK, Header::responseFlag, 0x8010, 34},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // By value: the client's late resends may reach the script after the loop.
        device_.setScript([row](const LanTestDevice::Received& received, const Replies& defaults) {
            // The other phase is answered normally, so the verify rows first pass a complete
            // connect phase. A refusal that was ignored instead of mapped would end in 23 and fail
            // the row.
            if (received.bytes[8] != row.type)
                return defaults;
            return Replies{{LanTestDevice::devicePort,
                            LanTestDevice::packetBytes(row.type, row.flags, pskClientPart, 7,
                                                       LanTestDevice::notifyPayload(row.notify, {}))}};
        });
        EXPECT_EQ(errorOf(runAttempt(testOptions())), zarvoError(row.error));
    }
}

TEST_F(LocalPskConnectionTest, AnswersOfTheOtherPhaseAreIgnored)
{
    // A verify answer in the connect phase, then a connect answer in the verify phase.
    device_.setScript([](const LanTestDevice::Received& received, const Replies& defaults) {
        const Bytes accept = LanTestDevice::packetBytes(Header::U_VERIFY_PSK, Header::responseFlag, pskClientPart, 7,
                                                        LanTestDevice::notifyPayload(1, {}));
        // The stray answer goes first and the real one right behind it, so the client has to skip
        // one and still take the other.
        if (received.bytes[8] == Header::U_CONNECT_PSK)
            return Replies{{LanTestDevice::devicePort, accept}, defaults.at(0)};
        // The stray carries 0x8009, which ends an attempt with error 24 when it comes as a connect
        // exception in the connect phase. In the verify phase it must change nothing.
        return Replies{{LanTestDevice::devicePort, LanTestDevice::packetBytes(Header::U_CONNECT_PSK, 0x03, pskClientPart,
                                                                             7, LanTestDevice::notifyPayload(0x8009, {}))},
                       defaults.at(0)};
    });
    EXPECT_EQ(runAttempt(testOptions()).index(), 1u);
}

TEST_F(LocalPskConnectionTest, HostileDatagramsBeforeEachAnswerAreSurvived)
{
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        device_.setScript([seed](const LanTestDevice::Received&, const Replies& defaults) {
            // When the device has no answer of its own there is no defaults[0] to read, so the
            // empty list is passed on.
            return defaults.empty() ? defaults : LanTestDevice::hostileThen(defaults[0].bytes, seed);
        });
        EXPECT_EQ(runAttempt(testOptions()).index(), 1u);
    }
}

TEST_F(LocalPskConnectionTest, AbortInTheVerifyPhaseTellsTheDeviceItsNsi)
{
    device_.setScript([](const LanTestDevice::Received& received, const Replies& defaults) {
        return received.bytes[8] == Header::U_VERIFY_PSK ? Replies() : defaults;
    });
    PskRecorder recorder;
    {
        LocalPskConnection connection(answeredOptions(), device_.discovered(), recorder.callback());
        // With resends 10 s apart the second datagram can only be the verify request, so the abort
        // surely falls in the verify phase.
        ASSERT_TRUE(device_.waitFor(2, 5s));
        connection.abort();
        // Waiting inside the scope ties the outcome to abort() and not to the connection's
        // destructor.
        ASSERT_EQ(recorder.waitFor(1, 5s).size(), 1u);
    }
    EXPECT_EQ(errorOf(std::get<0>(recorder.calls()[0])), zarvoError(18));
    // The device records on its own thread.
    ASSERT_TRUE(test::waitUntil([this] { return device_.receivedOfType(Header::U_CONNECT_PSK).size() >= 2; }));
    auto connects = device_.receivedOfType(Header::U_CONNECT_PSK);
    ASSERT_EQ(connects.size(), 2u);
    // The client knows the device's part by now, so the abort names the full NSI with 7. It is
    // still a connect-type datagram, although the verify phase was running.
    EXPECT_EQ(connects[1].bytes, LanTestDevice::packetBytes(Header::U_CONNECT_PSK, Header::exceptionFlag, pskClientPart,
                                                            7, LanTestDevice::notifyPayload(0x800E, {})));
}

// Aborts at random moments across both phases: one callback each time, and
// no request leaves after the abort datagram.
TEST_F(LocalPskConnectionTest, AbortRacesGiveOneCallbackAndNoRequestAfterTheAbortDatagram)
{
    // A fixed seed repeats the same series of delays in each run; where the abort lands in the
    // exchange still depends on the machine.
    std::mt19937 random(1234);
    // Bounds the run on a slow machine: no new round starts after 20 s, even if fewer than 40 were
    // done.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int round = 0; round < 40 && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE(round);
        // A new device for each round, so late datagrams of an earlier attempt cannot mix into the
        // order checked below.
        LanTestDevice device;
        LocalConnectionOptions options = testOptions();
        options.resendInterval = 5;
        // 1000 requests at 5 ms last about 5 s, far beyond the longest delay of 20 ms, so the
        // budget does not normally run out before the abort.
        options.resendCount = 1000;
        // Silent in the verify phase so that it lasts.
        device.setScript([](const LanTestDevice::Received& received, const Replies& defaults) {
            return received.bytes[8] == Header::U_VERIFY_PSK ? Replies() : defaults;
        });
        PskRecorder recorder;
        {
            LocalPskConnection connection(options, device.discovered(), recorder.callback());
            // The abort's moment is what the round varies.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
            connection.abort();
            ASSERT_EQ(recorder.waitFor(1, 5s).size(), 1u);
        }
        // No event marks that no second callback and no late request come:
        // both would follow within a resend interval of 5 ms.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(recorder.calls().size(), 1u);
        bool abortSeen = false;
        for (const auto& received : device.received()) {
            // Byte 11 holds the flags; the size test keeps a shorter datagram from being read past
            // its end.
            const bool isAbort = received.bytes.size() > 11 && (received.bytes[11] & Header::exceptionFlag) != 0;
            // Relies on received() listing datagrams in order of arrival. A second abort datagram
            // would pass, and so does a round in which none was seen; only a request after an
            // abort fails.
            EXPECT_FALSE(abortSeen && !isAbort) << "request after the abort datagram";
            abortSeen = abortSeen || isAbort;
        }
    }
}

} // namespace
} // namespace zarvo
