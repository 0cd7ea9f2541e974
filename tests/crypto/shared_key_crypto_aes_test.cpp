/*
 * Checks packets passing between the two roles of a shared-key session, then the handshake's
 * challenge check and digest truncation. A packet is an IV, the ciphertext and a 16-byte tag:
 * encrypt makes the first two, and insertSharedIntegrity fills in the tag at the end. The peer,
 * created from the same material with the opposite role, verifies the whole packet and decrypts it
 * without the tag. One object is also shared by several encrypting threads.
 */
#include "crypto/shared_key_crypto_aes.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace zarvo;

namespace {

std::vector<uint8_t> material(size_t n)
{
    std::vector<uint8_t> bytes(n);
    // The step of 13 gives 1, 14, 27 and so on with no repeat within 256 bytes, so keys taken from
    // different places in the material differ.
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    return bytes;
}

std::vector<uint8_t> seal(SharedKeyCryptoAES& crypto, const std::vector<uint8_t>& plain)
{
    std::shared_ptr<std::vector<uint8_t>> sealed = crypto.encrypt(plain.data(), plain.size());
    std::vector<uint8_t> packet = *sealed;
    // The tag is computed over the finished ciphertext, so it comes after encryption. Its space
    // must exist first, because the length passed on includes it.
    packet.resize(packet.size() + SharedKeyCryptoAES::tagSize);
    crypto.insertSharedIntegrity(packet.data(), packet.size());
    return packet;
}

} // namespace

TEST(SharedKeyCryptoAES, InitiatorAndResponderInteroperate)
{
    auto initiator = SharedKeyCryptoAES::create(material(96), true);
    auto responder = SharedKeyCryptoAES::create(material(100), false);  // bytes after 96 unused
    ASSERT_TRUE(initiator && responder);
    EXPECT_FALSE(SharedKeyCryptoAES::create(material(95), true));

    for (size_t n : {0, 15, 16, 1200}) {
        std::vector<uint8_t> plain(n, 0x33);
        std::vector<uint8_t> packet = seal(*initiator, plain);
        // IV, padded ciphertext and tag: 15 bytes pad to 16 and give 48 in all, while 16 bytes
        // gain a whole block of padding and give 64.
        EXPECT_EQ(16 + (n - n % 16) + 16 + 16, packet.size()) << n;
        EXPECT_TRUE(responder->verifySharedIntegrity(packet.data(), packet.size()));
        // A sender must refuse its own packet, so one sent back to it does not pass as the peer's.
        EXPECT_FALSE(initiator->verifySharedIntegrity(packet.data(), packet.size()));
        auto opened = responder->decrypt(packet.data(), packet.size() - 16);
        ASSERT_TRUE(opened);
        EXPECT_EQ(plain, *opened);
        std::vector<uint8_t> reply = seal(*responder, plain);
        EXPECT_TRUE(initiator->verifySharedIntegrity(reply.data(), reply.size()));
        EXPECT_TRUE(initiator->decrypt(reply.data(), reply.size() - 16));
    }
}

TEST(SharedKeyCryptoAES, FreshIvsBitFlipsAndShortInput)
{
    auto initiator = SharedKeyCryptoAES::create(material(96), true);
    auto responder = SharedKeyCryptoAES::create(material(96), false);
    std::vector<uint8_t> plain(40, 7);
    std::vector<uint8_t> first = seal(*initiator, plain);
    std::vector<uint8_t> second = seal(*initiator, plain);
    EXPECT_NE(std::vector<uint8_t>(first.begin(), first.begin() + 16),
              std::vector<uint8_t>(second.begin(), second.begin() + 16));
    EXPECT_NE(first, second);
    // The 40-byte message makes an 80-byte packet, so 640 flips cover IV, ciphertext and tag.
    for (size_t bit = 0; bit < first.size() * 8; ++bit) {
        std::vector<uint8_t> flipped = first;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_FALSE(responder->verifySharedIntegrity(flipped.data(), flipped.size())) << bit;
    }
    EXPECT_FALSE(responder->decrypt(first.data(), 15));
    // 16 bytes are an IV with no ciphertext, which even an empty message never produces, since its
    // padding fills a block.
    EXPECT_FALSE(responder->decrypt(first.data(), 16));
    EXPECT_FALSE(responder->verifySharedIntegrity(first.data(), 15));
    // A packet that is nothing but a tag is the smallest one accepted; the tag then covers no
    // data.
    uint8_t empty[16] = {};
    EXPECT_TRUE(initiator->insertSharedIntegrity(empty, 16));
    EXPECT_TRUE(responder->verifySharedIntegrity(empty, 16));
}

// Senders on several threads encrypt at once: each gets its own message
// back from the peer, under an IV no other message had.
TEST(SharedKeyCryptoAES, SealersOnSeveralThreadsAtOnce)
{
    auto initiator = SharedKeyCryptoAES::create(material(96), true);
    auto responder = SharedKeyCryptoAES::create(material(96), false);
    ASSERT_TRUE(initiator && responder);
    const int threads = 12;
    const int messagesEach = 200;
    // Each thread appends only to its own element, and the outer vector is not resized while they
    // run, so only the initiator is shared.
    std::vector<std::vector<std::vector<uint8_t>>> sealed(threads);
    std::vector<std::thread> sealers;
    for (int t = 0; t < threads; ++t)
        sealers.emplace_back([&, t] {
            for (int k = 0; k < messagesEach; ++k) {
                std::vector<uint8_t> plain(1200, static_cast<uint8_t>(t));
                // The first byte holds the message number, at most 199, and the rest the thread
                // number, so no two plaintexts are equal and a mix-up between threads shows.
                plain[0] = static_cast<uint8_t>(k);
                auto out = initiator->encrypt(plain.data(), plain.size());
                ASSERT_TRUE(out);
                sealed[t].push_back(*out);
            }
        });
    for (std::thread& sealer : sealers)
        sealer.join();
    std::set<std::vector<uint8_t>> ivs;
    for (int t = 0; t < threads; ++t) {
        // A failed assertion in a sealer only ends that thread's lambda, so the count is checked
        // before the messages are indexed.
        ASSERT_EQ(size_t(messagesEach), sealed[t].size());
        for (int k = 0; k < messagesEach; ++k) {
            const std::vector<uint8_t>& message = sealed[t][k];
            ivs.emplace(message.begin(), message.begin() + SharedKeyCryptoAES::ivSize);
            auto opened = responder->decrypt(message.data(), message.size());
            ASSERT_TRUE(opened);
            std::vector<uint8_t> plain(1200, static_cast<uint8_t>(t));
            plain[0] = static_cast<uint8_t>(k);
            ASSERT_EQ(plain, *opened) << "thread " << t << ", message " << k;
        }
    }
    // The set drops duplicates, so it holds 12 * 200 = 2400 entries only if no IV was repeated.
    EXPECT_EQ(size_t(threads * messagesEach), ivs.size());
}

TEST(SharedKeyHandshake, ChallengeAndTruncate)
{
    SharedKeyHandshake handshake;
    SharedKeyHandshake::Value challenge = handshake.initiatorNonce_;
    EXPECT_TRUE(handshake.validateChallengeInInitiator(challenge));
    // Changing one bit in byte 31 shows that the comparison reaches that far and does not stop at
    // a matching start.
    challenge[31] ^= 1;
    EXPECT_FALSE(handshake.validateChallengeInInitiator(challenge));
    std::array<uint8_t, 32> digest = Sha256::sha256(std::vector<uint8_t>{'a', 'b', 'c'});
    std::array<uint8_t, 16> truncated = Sha256::truncate(digest);
    EXPECT_TRUE(std::equal(truncated.begin(), truncated.end(), digest.begin()));
    EXPECT_EQ(0xba, digest[0]);  // SHA-256("abc") = ba7816bf...
    EXPECT_EQ(0x78, digest[1]);
}
