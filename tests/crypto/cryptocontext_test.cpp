/*
 * Checks the crypto context from its code table through RSA blocks to shared-key packets. The RSA
 * tests put certificates and keys straight into the context's fields, encrypt or sign with one
 * half of a key pair and reverse it with the other, also comparing bytes with the openssl command
 * line. The shared-key tests first select a data code, then initialise the key, and then encrypt,
 * append room for the tag, insert the tag, verify it and decrypt, in that order. Sizes are part of
 * the contract: functions that fill a buffer return the byte count or a failure value, and the
 * tests pin both.
 */
#include "crypto/cryptocontext.h"
#include "crypto/shared_key_crypto_aes.h"
#include "support/configuration_test_dir.h"
#include "support/crypto_fixtures.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace zarvo;

namespace {

typedef CryptoContext CC;


// The user certificate with its matching unencrypted key, hence the empty password. Without the
// key the context can neither sign nor decrypt.
std::shared_ptr<Certificate> userWithKey()
{
    return Certificate::createFromFileWithKey(fx().userCert, fx().userKey, "", true);
}

// Byte i is (7i + 3) mod 256, giving 3, 10, 17 and so on, and the sequence repeats only after 256
// bytes. Two chunks of 116 bytes therefore differ, so swapped, repeated or lost chunks break a
// comparison.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// The local and remote certificates hold the same key pair, so one context can play both ends: it
// decrypts what it encrypted for the remote side and checks its own signatures.
boost::shared_ptr<CryptoContext> rsaContext()
{
    boost::shared_ptr<CryptoContext> context = CC::create();
    context->localCertificate_ = userWithKey();
    context->remoteCertificate_ = Certificate::createFromFile(fx().userCert, true);
    return context;
}

// Computes a reference HMAC outside the program. The input file is overwritten by each call, so a
// result must be taken before the next one. Keeping just the hex digits, in lower case, removes
// line ends and makes the text comparable with toHex().
std::string hmacSha256Cli(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
                          const ConfigurationTestDir& dir)
{
    writeFile(dir.file("mac.in"), std::string(data.begin(), data.end()));
    std::string out;
    runCommand("openssl mac -digest SHA256 -macopt hexkey:" + toHex(key) + " -in " +
                   dir.file("mac.in") + " HMAC",
               &out);
    std::string hex;
    for (char c : out) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex;
}

} // namespace

// The table pins buffer sizes at the points where they jump. With 0x0015, 116 bytes fill one
// 128-byte RSA block and 117 need two; with 0x0026 the limit is 86. With 0x230A, 15 bytes need 16
// for the IV, 16 of padded data and 16 for the tag, 48 in total, while 16 bytes need 64, because
// CBC padding adds at least one byte and so a whole further block. An unknown code such as 0x0303
// gives 0.
TEST(CryptoContextCodes, Table)
{
    struct Row
    {
        CC::code_t code;
        size_t n, required;
    };
    const Row rows[] = {
        {0x0001, 0, 128}, {0x0001, 128, 256}, {0x0002, 5, 6},    {0x0002, 6, 8},
        {0x000A, 5, 8},   {0x000A, 6, 10},    {0x0015, 116, 128}, {0x0015, 117, 256},
        {0x0016, 232, 256}, {0x0026, 86, 128}, {0x0026, 87, 256}, {0x120A, 8, 36},
        {0x230A, 0, 48},  {0x230A, 15, 48},   {0x230A, 16, 64},  {0x0003, 10, 0},
        {0x0303, 10, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.required, CC::requiredLength(row.code, row.n)) << std::hex << row.code << " " << row.n;
    // These lengths are already contained in requiredLength(): for 0x000A, 5 bytes are padded to 6
    // and the 2-byte sum makes 8.
    EXPECT_EQ(2u, CC::verificationLength(0x000A));
    EXPECT_EQ(12u, CC::verificationLength(0x120A));
    EXPECT_EQ(16u, CC::verificationLength(0x230A));
    EXPECT_EQ(0u, CC::verificationLength(0x0015));
    EXPECT_FALSE(CC::valid(0x0303));
    EXPECT_STREQ("UNKNOWN", CC::codeName(0x0303));
    EXPECT_TRUE(CC::valid(0x0203));
    EXPECT_STREQ("CRYPT_W_AES_CBC_HMAC_SHA256", CC::codeName(0x230A));
    boost::shared_ptr<CryptoContext> context = CC::create();
    // A new context starts with data code 0x120A, which needs 72 bytes of key material; 0x230A
    // needs 96, so the data code has to be chosen before the key is completed.
    EXPECT_EQ(72u, context->requiredKeyLength());
    EXPECT_TRUE(context->setDataMode(0x230A));
    EXPECT_EQ(96u, context->requiredKeyLength());
}

// A refused data code must leave the current one in place. 0x0016 is a known code but an RSA one,
// so it is not usable for data; the context stays at 0x120A and logs the refusal.
TEST(CryptoContextCodes, PeerChosenUnsupportedDataCodeIsIgnored)
{
    boost::shared_ptr<CryptoContext> context = CC::create();
    LogCapture capture;
    EXPECT_FALSE(context->setDataMode(0x0016));
    EXPECT_EQ(0x120A, context->dataCode_);
    EXPECT_TRUE(capture.contains("Data crypto code '22(0x16) not supported"));
    // The two handshake modes set several codes together: true selects 0x0001 for the signature
    // and 0x0003 for the hash, false brings back RSA encryption with 0x0016.
    context->setHandshakeMode(true);
    EXPECT_EQ(0x0001, context->signSPConnect_);
    EXPECT_EQ(0x0003, context->hashCode_);
    context->setHandshakeMode(false);
    EXPECT_EQ(0x0016, context->cryptSPConnect_);
}

TEST(CryptoContextRsa, RoundTrips)
{
    boost::shared_ptr<CryptoContext> context = rsaContext();
    for (CC::code_t code : {CC::SIGN_W_PRIVATE_PKCS1, CC::CRYPT_W_PUBLIC_PKCS1, CC::CRYPT_W_PUBLIC_OAEP}) {
        // The sizes surround the block limits. For the two PKCS1 codes 116 is the last size that
        // fits one block and 232 the last that fits two; with OAEP's 86 bytes per block, 200 and
        // 232 need three.
        for (size_t n : {1, 116, 117, 200, 232}) {
            SCOPED_TRACE(std::to_string(code) + " / " + std::to_string(n));
            std::vector<uint8_t> plain = pattern(n);
            std::vector<uint8_t> cipher(CC::requiredLength(code, n));
            std::vector<uint8_t> back(n);
            // Signing uses the local private key and is undone with the remote certificate's
            // public key; encryption runs the other way round. The output buffer has exactly
            // requiredLength() bytes, and the return value must equal it.
            int32_t encrypted = code == CC::SIGN_W_PRIVATE_PKCS1
                                    ? context->encryptWithPrivateKey(code, plain.data(), n, cipher.data(), cipher.size())
                                    : context->encryptWithPublicKey(code, plain.data(), n, cipher.data(), cipher.size());
            ASSERT_EQ(static_cast<int32_t>(cipher.size()), encrypted);
            int32_t decrypted = code == CC::SIGN_W_PRIVATE_PKCS1
                                    ? context->decryptWithRemotePublicKey(code, cipher.data(), cipher.size(), back.data(), back.size())
                                    : context->decryptWithPrivateKey(code, cipher.data(), cipher.size(), back.data(), back.size());
            ASSERT_EQ(static_cast<int32_t>(n), decrypted);
            EXPECT_EQ(plain, back);
        }
    }
}

TEST(CryptoContextRsa, SizeErrors)
{
    boost::shared_ptr<CryptoContext> context = rsaContext();
    std::vector<uint8_t> plain = pattern(116);
    std::vector<uint8_t> out(256);
    LogCapture capture;
    // For this call the result buffer must match exactly: 116 bytes give 128, so 256 is refused
    // just as 127 is, though with a different line.
    EXPECT_EQ(-1, context->encryptWithPrivateKey(0x0015, plain.data(), 116, out.data(), 256));
    EXPECT_TRUE(capture.contains("Bad sizes: 116 116 128 256"));
    EXPECT_EQ(-1, context->encryptWithPrivateKey(0x0015, plain.data(), 116, out.data(), 127));
    EXPECT_TRUE(capture.contains("Resultbuffer too small: 127, required: 128"));

    capture.clear();
    std::vector<uint8_t> big = pattern(200);
    // 200 bytes are split into 116 and 84, which makes two blocks and 256 bytes of output; the
    // count of blocks is what the line reports.
    EXPECT_EQ(256, context->encryptWithPublicKey(0x0016, big.data(), 200, out.data(), 256));
    EXPECT_EQ(1u, capture.linesContaining("Multibuffer encryptWithPublicKey: 2").size());

    // A ciphertext that is not whole blocks is refused before any block is read.
    std::vector<uint8_t> result(116);
    EXPECT_EQ(-1, context->decryptWithPrivateKey(0x0016, out.data(), 200, result.data(), result.size()));
    EXPECT_EQ(-1, context->decryptWithRemotePublicKey(0x0015, out.data(), 127, result.data(), result.size()));

    // Two blocks of 116 do not fit into 116 bytes: the second is refused
    // without writing past the result buffer.
    std::vector<uint8_t> twoBlocks(256);
    std::vector<uint8_t> twoChunks = pattern(232);
    ASSERT_EQ(256, context->encryptWithPublicKey(0x0016, twoChunks.data(), 232, twoBlocks.data(), 256));
    EXPECT_EQ(-1, context->decryptWithPrivateKey(0x0016, twoBlocks.data(), 256, result.data(), result.size()));
    EXPECT_TRUE(capture.contains("Result buffer is too small in decryptWithPrivateKey: 232>116"));
    // A one-byte result buffer: the block goes to scratch space first.
    EXPECT_EQ(-1, context->decryptWithPrivateKey(0x0016, twoBlocks.data(), 128, result.data(), 1));
}

// OpenSSL queues errors per thread and hands out the oldest first. The failed load leaves an entry
// behind, so without clearing the queue before its own work the decryption would report a missing
// file instead of the padding error.
TEST(CryptoContextRsa, AFailedBlockLogsItsOwnErrorNotAnEarlierQueuedOne)
{
    boost::shared_ptr<CryptoContext> context = rsaContext();
    // A quiet load that fails leaves the library's error queued.
    EXPECT_FALSE(Certificate::createFromFile("/nonexistent/zarvo.crt", true));
    // The first byte 0x5a keeps the number below a 1024-bit modulus, which starts with 0x80 or
    // more. The RSA step itself therefore succeeds and it is the OAEP check that fails.
    std::vector<uint8_t> garbage(128, 0x5a), result(128);
    LogCapture capture;
    EXPECT_EQ(-1, context->decryptWithPrivateKey(CC::CRYPT_W_PUBLIC_OAEP, garbage.data(), garbage.size(),
                                                 result.data(), result.size()));
    EXPECT_FALSE(capture.contains("No such file"));
    EXPECT_TRUE(capture.contains("oaep decoding error"));
}

TEST(CryptoContextRsa, WrongCodesAndMissingCertificates)
{
    boost::shared_ptr<CryptoContext> context = rsaContext();
    std::vector<uint8_t> block(128), result(128);
    std::vector<uint8_t> plain = pattern(10);
    // A signature code given to decryptWithPrivateKey() returns 0, not -1, so a caller that tests
    // only for negative values would take it for an empty result. The encrypting calls below
    // return -1 for a code that does not suit them.
    EXPECT_EQ(0, context->decryptWithPrivateKey(0x0015, block.data(), 128, result.data(), 128));
    EXPECT_EQ(-1, context->encryptWithPrivateKey(0x0016, plain.data(), 10, block.data(), 128));
    EXPECT_EQ(-1, context->encryptWithPublicKey(0x0015, plain.data(), 10, block.data(), 128));
    EXPECT_EQ(-1, context->encryptWithPrivateKey(0x0001, block.data(), 128, result.data(), 128));

    boost::shared_ptr<CryptoContext> empty = CC::create();
    LogCapture capture;
    EXPECT_EQ(-1, empty->decryptWithPrivateKey(0x0016, block.data(), 128, result.data(), 128));
    EXPECT_EQ(-1, empty->decryptWithRemotePublicKey(0x0015, block.data(), 128, result.data(), 128));
    EXPECT_TRUE(capture.contains("No remote certificate"));

    // The unconfirmed certificate checks signatures while no remote one is set.
    ASSERT_EQ(128, context->encryptWithPrivateKey(0x0015, plain.data(), 10, block.data(), 128));
    // The signature was made by the other context with the same user key, so this certificate can
    // check it. The 10 returned is the length of the recovered plaintext, not of the block.
    empty->unconfirmedCertificate_ = Certificate::createFromFile(fx().userCert, true);
    EXPECT_EQ(10, empty->decryptWithRemotePublicKey(0x0015, block.data(), 128, result.data(), 128));
    // A local certificate alone is not enough to sign: loaded without a key, it still fails, with
    // a line about the key.
    empty->localCertificate_ = Certificate::createFromFile(fx().userCert, true);
    EXPECT_EQ(-1, empty->encryptWithPrivateKey(0x0015, plain.data(), 10, block.data(), 128));
    EXPECT_TRUE(capture.contains("Private key was not set in context"));
}

TEST(CryptoContextRsa, WireBytesMatchTheCli)
{
    ConfigurationTestDir dir;
    boost::shared_ptr<CryptoContext> context = rsaContext();
    std::vector<uint8_t> plain = pattern(116);
    writeFile(dir.file("plain.bin"), std::string(plain.begin(), plain.end()));
    std::vector<uint8_t> signature(128);
    ASSERT_EQ(128, context->encryptWithPrivateKey(0x0015, plain.data(), 116, signature.data(), 128));
    writeFile(dir.file("sig.bin"), std::string(signature.begin(), signature.end()));

    std::string recovered, cliSignature, oaepPlain;
    // The command line recovers the signed bytes with the public half of the key. All 116 come
    // back unchanged, so the context signs the data directly, without hashing it or wrapping it in
    // a digest structure.
    ASSERT_EQ(0, runCommand("openssl pkeyutl -verifyrecover -inkey " + fx().userKey +
                                " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.file("sig.bin"),
                            &recovered));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), recovered);
    // Type-1 padding is deterministic: the bytes equal the CLI's raw
    // signature (which takes at most 64 bytes of input).
    std::vector<uint8_t> shortPlain = pattern(48);
    writeFile(dir.file("short.bin"), std::string(shortPlain.begin(), shortPlain.end()));
    ASSERT_EQ(128, context->encryptWithPrivateKey(0x0015, shortPlain.data(), 48, signature.data(), 128));
    ASSERT_EQ(0, runCommand("openssl pkeyutl -sign -inkey " + fx().userKey +
                                " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.file("short.bin"),
                            &cliSignature));
    EXPECT_EQ(std::string(signature.begin(), signature.end()), cliSignature);

    std::vector<uint8_t> oaep(256);
    std::vector<uint8_t> longer = pattern(86);
    // 86 is the largest input OAEP with SHA-1 allows for a 128-byte key: 128 - 2 * 20 - 2. The
    // command line uses SHA-1 by default, so its success also fixes the digest. Only the first
    // half of the 256-byte buffer is ciphertext.
    ASSERT_EQ(128, context->encryptWithPublicKey(0x0026, longer.data(), 86, oaep.data(), 128));
    writeFile(dir.file("oaep.bin"), std::string(oaep.begin(), oaep.begin() + 128));
    ASSERT_EQ(0, runCommand("openssl pkeyutl -decrypt -inkey " + fx().userKey +
                                " -pkeyopt rsa_padding_mode:oaep -in " + dir.file("oaep.bin"),
                            &oaepPlain));
    EXPECT_EQ(std::string(longer.begin(), longer.end()), oaepPlain);
}

// A certificate passes when it has a private key and that key belongs to it; the second case lacks
// the key and the third has a foreign one.
TEST(CryptoContextRsa, VerifyCertificate)
{
    EXPECT_TRUE(CC::verifyCertificate(userWithKey()));
    EXPECT_FALSE(CC::verifyCertificate(Certificate::createFromFile(fx().userCert, true)));
    EXPECT_FALSE(CC::verifyCertificate(
        Certificate::createFromFileWithKey(fx().userCert, fx().otherKey, "", true)));
}

// The rows take the conditions one by one: a local certificate, a key, a matching key, a remote
// certificate, and finally client status. verify(true) also demands the remote certificate, while
// the false argument lets isServer() and isClient() do without it, as the "no remote" row shows.
// The device pair verifies but has no e-mail, so it is not a client.
TEST(CryptoContextRsa, PresenceChecksOfTheCertificates)
{
    struct Row
    {
        const char* name;
        std::shared_ptr<Certificate> local, remote;
        bool verifiesWithRemote, verifiesAlone, isClient;
        const char* line;
    };
    std::shared_ptr<Certificate> user = userWithKey();
    const Row rows[] = {
        {"no local", nullptr, user, false, false, false, "No local certificate set"},
        {"no key", Certificate::createFromFile(fx().userCert, true), user, false, false, false,
         "No private key set"},
        {"wrong key", Certificate::createFromFileWithKey(fx().userCert, fx().otherKey, "", true),
         user, false, false, false, "Publickey and privatekey does not match"},
        {"no remote", user, nullptr, false, true, true, "No remote certificate set"},
        {"device", Certificate::createFromFileWithKey(fx().deviceCert, fx().deviceKey, "", true),
         user, true, true, false, "Not a Client certificate"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boost::shared_ptr<CryptoContext> context = CC::create();
        context->localCertificate_ = row.local;
        context->remoteCertificate_ = row.remote;
        // The capture spans the three calls below, so the expected line may come from whichever of
        // them meets the missing condition.
        LogCapture capture;
        EXPECT_EQ(row.verifiesWithRemote, context->verify(true));
        EXPECT_EQ(row.verifiesAlone, context->isServer(false));
        EXPECT_EQ(row.isClient, context->isClient(false));
        EXPECT_TRUE(capture.contains(row.line));
    }
}

TEST(CryptoContextIntegrity, NullDataSum)
{
    boost::shared_ptr<CryptoContext> context = CC::create();
    uint8_t two[2] = {9, 9};
    // With a two-byte packet there is no data in front of the sum, so the 9s are overwritten with
    // a sum of 0.
    EXPECT_EQ(2, context->insertSharedIntegrity(0x000A, two, 2));
    EXPECT_EQ(0, two[0]);
    EXPECT_EQ(0, two[1]);
    std::vector<uint8_t> packet(300, 0xFF);
    EXPECT_EQ(2, context->insertSharedIntegrity(0x000A, packet.data(), packet.size()));
    // The sum covers the 298 bytes before its own field and wraps at 16 bits: 298 * 255 is 75990,
    // less 65536 leaves 10454, or 0x28D6. It is stored high byte first, 0x28 and then 0xD6.
    uint16_t sum = static_cast<uint16_t>(298 * 0xFF);
    EXPECT_EQ(sum >> 8, packet[298]);
    EXPECT_EQ(sum & 0xFF, packet[299]);
    EXPECT_EQ(2, context->verifySharedIntegrity(0x000A, packet.data(), packet.size()));
    // Changing 0xFF to 0xFE lowers the sum by one, which is enough to be refused. The next check
    // passes a length of 1, too short to hold the sum at all.
    packet[5] ^= 1;
    EXPECT_EQ(-1, context->verifySharedIntegrity(0x000A, packet.data(), packet.size()));
    EXPECT_EQ(-1, context->verifySharedIntegrity(0x000A, packet.data(), 1));
    // These codes need a shared key, which this context has not been given. They fail with -1
    // instead of leaving a packet without a tag, and encryption gives an empty pointer.
    EXPECT_EQ(-1, context->insertSharedIntegrity(0x230A, packet.data(), packet.size()));
    EXPECT_EQ(-1, context->insertSharedIntegrity(0x120A, packet.data(), packet.size()));
    EXPECT_FALSE(context->encryptWithSharedKey(0x230A, packet.data(), 10));
}

TEST(CryptoContextSharedKey, InitSharedKeyByDataCode)
{
    boost::shared_ptr<CryptoContext> context = CC::create();
    LogCapture capture;
    // The outcome depends on the data code. The default 0x120A is refused without the "Can't
    // initialise" line, and 0x000A succeeds without creating a crypto object, since its sum needs
    // no key.
    EXPECT_FALSE(context->initSharedKey(true));
    EXPECT_FALSE(capture.contains("Can't initialise"));
    context->setDataMode(0x000A);
    EXPECT_TRUE(context->initSharedKey(true));
    EXPECT_FALSE(context->sharedKeyCrypto());

    context->setDataMode(0x230A);
    context->secretKey_.init(0, nullptr, 0, nullptr);
    uint8_t nonce[16] = {1, 2, 3};
    context->secretKey_.append(sizeof(nonce), nonce);
    // 72 is enough for the default code but short of the 96 that 0x230A needs, so initialisation
    // has to fail. Completing the same secret again at the required length makes it work.
    context->secretKey_.complete(72);
    EXPECT_FALSE(context->initSharedKey(true));
    EXPECT_TRUE(capture.contains("Can't initialise AES128_CBC_HMAC_SHA256 crypto scheme"));
    context->secretKey_.complete(context->requiredKeyLength());
    EXPECT_TRUE(context->initSharedKey(true));
    EXPECT_TRUE(context->isInitiator());

    boost::shared_ptr<CryptoContext> failing = CC::create();
    EXPECT_FALSE(failing->initUzarvoSharedKey(true, gsl::span<const uint8_t>()));
    // The data code is switched before the key is derived, so it stays at 0x230A although the
    // empty span made the call fail. A caller cannot take a failure to mean that the context is
    // unchanged.
    EXPECT_EQ(0x230A, failing->dataCode_);
}

// Rebuilds the key material with the openssl command line and checks one packet against it, so
// both the derivation and the packet layout are fixed by something other than the program. Two
// contexts agreeing with each other would not notice an error they share.
TEST(CryptoContextSharedKey, PreSharedKeyDerivationKnownAnswerAndInterop)
{
    ConfigurationTestDir dir;
    const std::string deviceId = "device.example.invalid";
    std::array<uint8_t, 16> psk;
    for (size_t i = 0; i < psk.size(); ++i)
        psk[i] = static_cast<uint8_t>(0xA0 + i);
    const std::vector<uint8_t> first(deviceId.begin(), deviceId.end());

    // Key material computed outside the program: K = HMAC(first, psk),
    // T(i) = HMAC(K, T(i-1) | first | i).
    std::vector<uint8_t> key = fromHex(hmacSha256Cli(first, std::vector<uint8_t>(psk.begin(), psk.end()), dir));
    std::vector<uint8_t> material, previous;
    // The counter starts at 1 and the first round has no previous block. Three rounds of 32 bytes
    // give exactly the 96 that 0x230A requires.
    for (uint8_t counter = 1; counter <= 3; ++counter) {
        std::vector<uint8_t> input = previous;
        input.insert(input.end(), first.begin(), first.end());
        input.push_back(counter);
        previous = fromHex(hmacSha256Cli(key, input, dir));
        material.insert(material.end(), previous.begin(), previous.end());
    }
    ASSERT_EQ(96u, material.size());

    boost::shared_ptr<CryptoContext> client = CC::create();
    boost::shared_ptr<CryptoContext> device = CC::create();
    // The flag tells which side is the initiator. The two ends must pass opposite values, since
    // each direction has its own keys.
    ASSERT_TRUE(client->initUzarvoSharedKey(true, deviceId, psk));
    ASSERT_TRUE(device->initUzarvoSharedKey(false, deviceId, psk));

    const std::string message = "one message from known key material";
    CC::BytesPtr sealed = client->encryptWithSharedKey(0x230A, reinterpret_cast<const uint8_t*>(message.data()), message.size());
    ASSERT_TRUE(sealed);
    std::vector<uint8_t> packet = *sealed;
    // Encryption returns the IV and ciphertext without a tag, so the caller makes room for it. The
    // 35-byte message is padded to 48, the IV makes it 64 and the tag 80; insertSharedIntegrity()
    // then fills the last 16 bytes.
    packet.resize(packet.size() + 16);
    ASSERT_EQ(16, client->insertSharedIntegrity(0x230A, packet.data(), packet.size()));

    // The CLI decrypts with AES key A and checks the tag with HMAC key 1.
    std::vector<uint8_t> iv(packet.begin(), packet.begin() + 16);
    std::vector<uint8_t> cipher(packet.begin() + 16, packet.end() - 16);
    writeFile(dir.file("cipher.bin"), std::string(cipher.begin(), cipher.end()));
    std::string plain;
    // The first 16 bytes of the material are the initiator's AES key, and the IV is read from the
    // front of the packet.
    ASSERT_EQ(0, runCommand("openssl enc -d -aes-128-cbc -K " +
                                toHex(std::vector<uint8_t>(material.begin(), material.begin() + 16)) +
                                " -iv " + toHex(iv) + " -in " + dir.file("cipher.bin"),
                            &plain));
    EXPECT_EQ(message, plain);
    // The tag is keyed with bytes 32 to 63 of the material and covers the IV and the ciphertext,
    // not the plaintext. HMAC-SHA256 gives 32 bytes but the packet carries the first 16, hence 32
    // hex digits.
    std::string tag = hmacSha256Cli(std::vector<uint8_t>(material.begin() + 32, material.begin() + 64),
                                    std::vector<uint8_t>(packet.begin(), packet.end() - 16), dir);
    EXPECT_EQ(tag.substr(0, 32), toHex(std::vector<uint8_t>(packet.end() - 16, packet.end())));

    // The device accepts and opens it; the client rejects its own tags.
    EXPECT_EQ(16, device->verifySharedIntegrity(0x230A, packet.data(), packet.size()));
    // A side checks incoming tags with the other direction's key, so a packet sent back to its own
    // sender is refused.
    EXPECT_EQ(-1, client->verifySharedIntegrity(0x230A, packet.data(), packet.size()));
    // The tag is checked first and then left out of the length, because decryption expects the IV
    // and whole cipher blocks only.
    CC::BytesPtr opened = device->decryptWithSharedKey(0x230A, packet.data(), packet.size() - 16);
    ASSERT_TRUE(opened);
    EXPECT_EQ(message, std::string(opened->begin(), opened->end()));

    // Both directions through the handshake-value form.
    SharedKeyHandshake handshake;
    boost::shared_ptr<CryptoContext> a = CC::create();
    boost::shared_ptr<CryptoContext> b = CC::create();
    ASSERT_TRUE(a->initUzarvoSharedKey(true, handshake));
    ASSERT_TRUE(b->initUzarvoSharedKey(false, handshake));
    CC::BytesPtr reply = b->encryptWithSharedKey(0x230A, packet.data(), 5);
    ASSERT_TRUE(reply);
    std::vector<uint8_t> replyPacket = *reply;
    replyPacket.resize(replyPacket.size() + 16);
    ASSERT_EQ(16, b->insertSharedIntegrity(0x230A, replyPacket.data(), replyPacket.size()));
    EXPECT_EQ(16, a->verifySharedIntegrity(0x230A, replyPacket.data(), replyPacket.size()));
    EXPECT_TRUE(a->decryptWithSharedKey(0x230A, replyPacket.data(), replyPacket.size() - 16));
}

// The expected text also records the defaults of a new context. The device certificate has no user
// id, so its line ends after the colon and a space, whereas a certificate that is not set prints
// "none".
TEST(CryptoContextPrinter, CodesAndCertificates)
{
    boost::shared_ptr<CryptoContext> context = CC::create();
    context->localCertificate_ = userWithKey();
    context->unconfirmedCertificate_ = Certificate::createFromFile(fx().deviceCert, true);
    std::ostringstream text;
    text << *context;
    EXPECT_EQ("  signSPAttach  : SIGN_W_PRIVATE_PKCS1\n"
              "  signSPConnect : SIGN_W_PRIVATE_PKCS1\n"
              "  cryptSPConnect: CRYPT_W_PUBLIC_PKCS1\n"
              "  Certificate Local      : user@example.invalid + key + client\n"
              "  Certificate Remote     : none\n"
              "  Certificate Unconfirmed: \n",
              text.str());
}
