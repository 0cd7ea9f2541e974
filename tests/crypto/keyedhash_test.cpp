/*
 * Checks the keyed hash code from the bottom up: the pseudo-random function and its expansion, the
 * secret key built on that expansion, the tags made with such a key, and then random bytes and RSA
 * key generation. Expected codes are either published vectors or a second computation through
 * OpenSSL's HMAC in the local helper. Paths that end the process run as death tests. The random
 * sources are shared state, so the test that replaces them puts the previous ones back before it
 * goes on.
 */
#include "crypto/keyedhash.h"
#include "crypto/openssl_util.h"
#include "crypto/prf.h"
#include "crypto/random.h"
#include "crypto/secretkey.h"
#include "crypto/shared_key_crypto_aes.h"
#include "support/crypto_fixtures.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/hmac.h>

#include <thread>

using namespace zarvo;

namespace {

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

SecretKey keyOf(const std::vector<uint8_t>& material)
{
    return SecretKey(material.data(), material.size());
}

// A secret key whose completed material is prf+ over a fixed initial key.
SecretKey completedKey(size_t length)
{
    SecretKey key;
    std::vector<uint8_t> initial(64, 0x5A);
    // The order matters: init sets the initial key, append adds the nonce, and complete comes last
    // because it derives the material from both. All inputs are constant, so equal lengths give
    // equal material.
    key.init(initial.size(), initial.data(), 0, nullptr);
    uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    key.append(sizeof(nonce), nonce);
    key.complete(length);
    return key;
}

std::vector<uint8_t> hmac(const EVP_MD* md, const std::vector<uint8_t>& key, const std::vector<uint8_t>& data)
{
    // The buffer has room for the longest digest; HMAC then reports the real length, 20 bytes for
    // SHA-1 or 32 for SHA-256, and the rest is cut off.
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
    out.resize(length);
    return out;
}

} // namespace

TEST(Prf, RfcVectors)
{
    struct Row
    {
        Prf::prf_type_t type;
        std::vector<uint8_t> key, data;
        std::string mac;
    };
    const Row rows[] = {
        // RFC 2202 test cases 1 and 2
        {Prf::HMAC_SHA1, std::vector<uint8_t>(20, 0x0b), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Prf::HMAC_SHA1, bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        // RFC 4231 test cases 1 and 2
        {Prf::HMAC_SHA256, std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Prf::HMAC_SHA256, bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // RFC 4231 test case 6: a key longer than the block
        {Prf::HMAC_SHA256, std::vector<uint8_t>(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.mac, toHex(Prf(row.type).prf(row.key, row.data)));
}

TEST(Prf, PrfPlusBlockStructure)
{
    std::vector<uint8_t> key(32, 7), seed(64);
    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<uint8_t>(i);
    for (Prf::prf_type_t type : {Prf::HMAC_SHA1, Prf::HMAC_SHA256}) {
        const EVP_MD* md = type == Prf::HMAC_SHA1 ? EVP_sha1() : EVP_sha256();
        // Length 0 needs no block. For 72, SHA-1 makes four blocks (80 bytes) and SHA-256 three
        // (96), both cut back. For 96, SHA-1 is cut from 100 while SHA-256 fits exactly.
        for (size_t length : {0, 72, 96}) {
            std::vector<uint8_t> expected, previous;
            for (uint8_t counter = 1; expected.size() < length; ++counter) {
                // Each block is the HMAC of the previous block, the seed and a one-byte counter.
                // The previous block is empty at first, so block one covers only the seed and the
                // byte 1.
                std::vector<uint8_t> input = previous;
                input.insert(input.end(), seed.begin(), seed.end());
                input.push_back(counter);
                previous = hmac(md, key, input);
                expected.insert(expected.end(), previous.begin(), previous.end());
            }
            expected.resize(length);
            EXPECT_EQ(expected, Prf(type).prfplus(key, seed, length)) << type << " " << length;
        }
    }
}

TEST(SecretKey, InitTable)
{
    SecretKey key;
    EXPECT_EQ(nullptr, key.initKey());
    EXPECT_EQ(0u, key.initSize());
    struct Row
    {
        size_t length;
        size_t expected;
    };
    // A length of 0 selects 64, 16 is kept, and 100 is capped at 64. The same object is
    // initialised each time, so a new init must replace the old size.
    for (Row row : {Row{0, 64}, Row{16, 16}, Row{100, 64}}) {
        key.init(row.length, nullptr, 0, nullptr);
        EXPECT_EQ(row.expected, key.initSize());
    }
    const uint8_t abc[] = {0x61, 0x62, 0x63}, de[] = {0x64, 0x65};
    key.init(3, abc, 2, de);
    EXPECT_EQ("abcde", std::string(key.initKey(), key.initKey() + key.initSize()));
    // With an empty first part the size is 64, not 66: the two bytes of the second part do not add
    // to the default length.
    key.init(0, nullptr, 2, de);
    EXPECT_EQ(64u, key.initSize());
    key.complete(72);
    EXPECT_EQ(72u, key.keyMaterial().size());
}

TEST(KeyedHash, SizesAndTags)
{
    EXPECT_EQ(4u, KeyedHash::size(0x0003));
    EXPECT_EQ(12u, KeyedHash::size(0x0103));
    EXPECT_EQ(12u, KeyedHash::size(0x0203));
    EXPECT_EQ(16u, KeyedHash::size(0x0303));

    // The sum runs over key, data and label: 0x01 + 0x02 + 0xFF + 0x41 ('A') = 0x143, written as
    // four bytes with the highest first.
    KeyedHash sum("sum", 0x0003, keyOf({0x01, 0x02}), 0, 0);
    const uint8_t ff = 0xFF;
    sum.append(&ff, 1);
    sum.complete("A");
    EXPECT_EQ("00000143", toHex(std::vector<uint8_t>(sum.string(), sum.string() + sum.size())));

    SecretKey key = completedKey(72);
    const std::vector<uint8_t>& material = key.keyMaterial();
    std::vector<uint8_t> data = bytes("payload");
    // The label goes straight after the data with no separator or terminator, so the reference
    // HMAC runs over the joined text.
    std::vector<uint8_t> labelled = bytes("payloadZarvo Client");
    struct Row
    {
        CryptoContext::code_t code;
        size_t offset;
        const EVP_MD* md;
    };
    // An offset moves the start of the key within the material: 10 leaves 62 of the 72 bytes, and
    // all of them key the HMAC. The tag is the front of the digest, 12 of 20 bytes for 0x0203 and
    // 16 of 32 for 0x0303.
    for (Row row : {Row{0x0203, 0, EVP_sha1()}, Row{0x0203, 10, EVP_sha1()}, Row{0x0303, 0, EVP_sha256()}}) {
        KeyedHash hash("CPcp", row.code, key, 0, row.offset);
        hash.append(data.data(), data.size());
        hash.complete("Zarvo Client");
        std::vector<uint8_t> expected =
            hmac(row.md, std::vector<uint8_t>(material.begin() + row.offset, material.end()), labelled);
        expected.resize(KeyedHash::size(row.code));
        std::vector<uint8_t> tag(hash.string(), hash.string() + hash.size());
        EXPECT_EQ(expected, tag) << row.code << " " << row.offset;
        EXPECT_TRUE(hash.verify(tag.data(), tag.size()));
        // A correct but shortened tag must fail too, so verify cannot settle for comparing only
        // the bytes it is given.
        EXPECT_FALSE(hash.verify(tag.data(), tag.size() - 1));
        tag[3] ^= 1;
        EXPECT_FALSE(hash.verify(tag.data(), tag.size()));
    }

    KeyedHash nullLabel("a", 0x0103, key, 0, 0), emptyLabel("b", 0x0103, key, 0, 0);
    nullLabel.complete(nullptr);
    emptyLabel.complete("");
    EXPECT_TRUE(nullLabel.verify(emptyLabel.string(), emptyLabel.size()));
}

TEST(KeyedHashDeathTest, FatalPaths)
{
    SecretKey key = completedKey(72);
    EXPECT_EXIT(KeyedHash::size(0x0015), ::testing::ExitedWithCode(1), "");
    // Five bytes from offset 70 would end at 75, past the 72 bytes of material.
    EXPECT_EXIT(KeyedHash("x", 0x0203, key, 5, 70), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(Prf(static_cast<Prf::prf_type_t>(2)).prfLength(), ::testing::ExitedWithCode(1), "");
}

namespace {
bool failingSource(uint8_t*, size_t) { return false; }
bool zeroSource(uint8_t* buffer, size_t length)
{
    // The fill is not zero, so it shows in a buffer that starts out zeroed.
    std::fill(buffer, buffer + length, 0x42);
    return true;
}
} // namespace

TEST(RandomDeathTest, FailingGeneratorFallsBackThenEndsTheProcess)
{
    // The first source fails, so the bytes of the strong draw have to come from the second.
    RandomSources previous = installRandomSources(RandomSources{&failingSource, &zeroSource});
    uint8_t buffer[4] = {};
    Random(true).random(buffer, sizeof(buffer));
    EXPECT_EQ(0x42, buffer[3]);
    installRandomSources(previous);
    // The failing sources are installed in the death test's child process, so the parent keeps the
    // restored ones. Constructing the handshake draws random bytes, which ends the child when both
    // sources fail.
    EXPECT_EXIT(
        {
            installRandomSources(RandomSources{&failingSource, &failingSource});
            SharedKeyHandshake handshake;
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(Random, DrawsAndLengths)
{
    Random strong(true), pseudo(false);
    uint8_t buffer[32] = {};
    strong.random(buffer, 0);
    EXPECT_EQ(0, buffer[0]);
    pseudo.random(buffer, sizeof(buffer));
    EXPECT_NE(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(buffer, buffer + 32));
    EXPECT_NE(strong(), strong());
}

TEST(OpenSSLUtil, RsaKeysFromSeveralThreads)
{
    // The vector has its full size before the threads start, and each thread writes only its own
    // element, so no lock is needed.
    std::vector<RsaKeyPtr> keys(2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&keys, i]() { keys[i] = OpenSSLUtil::generateRsaPkey(1024); });
    for (std::thread& thread : threads)
        thread.join();
    for (const RsaKeyPtr& key : keys) {
        ASSERT_TRUE(key);
        EXPECT_EQ(128, EVP_PKEY_get_size(key.get()));
        // Starting from null makes OpenSSL allocate the number, which the caller then has to free.
        // The size of 128 bytes above is the 1024-bit modulus.
        BIGNUM* exponent = nullptr;
        ASSERT_EQ(1, EVP_PKEY_get_bn_param(key.get(), "e", &exponent));
        EXPECT_EQ(65537u, BN_get_word(exponent));
        BN_free(exponent);
    }
}
