/*
 * Drives the HMAC adapter through its order of calls: init sets digest and key, restart begins
 * another message under that key, update feeds it, and finish writes the code with its length. One
 * test compares the codes with published vectors, the other checks which calls are refused.
 */
#include "crypto/openssl_adapter.h"
#include "support/crypto_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvo {
namespace {

// RFC 2202 and RFC 4231: short keys, a key of exactly one block, and keys
// longer than the block, which are hashed first. Each message goes in two
// pieces, three times over one keying, so that a restart that kept anything
// of the message before shows.
TEST(HmacTest, RestartedMessagesMatchTheReferenceCodes)
{
    const struct
    {
        const char* digest;
        std::vector<uint8_t> key;
        std::string message;
        const char* code;
    } rows[] = {
        {"SHA1", std::vector<uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"SHA1", {'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"SHA1", std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"SHA256", std::vector<uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"SHA256", {'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"SHA256", std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"SHA256", std::vector<uint8_t>(64, 0x01), "",
         "11581ebc1f05ecefdee13d63845c1a43b219a7bc8e0e90d3396baeb2a55677d7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.digest) + " key of " + std::to_string(row.key.size()));
        ossl::Hmac mac;
        ASSERT_TRUE(mac.init(row.digest, row.key.data(), row.key.size()));
        const auto* message = reinterpret_cast<const uint8_t*>(row.message.data());
        // "Hi There" is fed as 4 and 4 bytes. For the empty message both pieces have length 0, and
        // update must accept that.
        const size_t half = row.message.size() / 2;
        for (int round = 0; round < 3; ++round) {
            uint8_t code[32] = {};
            size_t length = 0;
            ASSERT_TRUE(mac.restart());
            ASSERT_TRUE(mac.update(message, half));
            ASSERT_TRUE(mac.update(message + half, row.message.size() - half));
            ASSERT_TRUE(mac.finish(code, sizeof code, &length));
            // Only the reported length is compared, since a SHA-1 code fills 20 of the 32 bytes.
            EXPECT_EQ(row.code, toHex(std::vector<uint8_t>(code, code + length)));
        }
    }
}

TEST(HmacTest, RefusesWithoutAKeyAnUnknownDigestAndAShortOutput)
{
    const uint8_t key[4] = {1, 2, 3, 4};
    uint8_t code[32] = {};
    size_t length = 0;
    // Before any successful init there is no key, so each later step must report failure.
    ossl::Hmac unkeyed;
    EXPECT_FALSE(unkeyed.restart());
    EXPECT_FALSE(unkeyed.update(key, sizeof key));
    EXPECT_FALSE(unkeyed.finish(code, sizeof code, &length));
    EXPECT_FALSE(unkeyed.init("MD5", key, sizeof key));
    EXPECT_FALSE(unkeyed.restart()) << "a refused init leaves no key behind";

    ossl::Hmac mac;
    ASSERT_TRUE(mac.init("SHA256", key, sizeof key));
    // No restart comes before this update: init alone leaves the object ready for its first
    // message.
    ASSERT_TRUE(mac.update(key, sizeof key));
    // A SHA-256 code needs 32 bytes, so 31 is the largest size that must be refused. The length
    // stays 0, so a caller cannot take part of a code for a whole one.
    EXPECT_FALSE(mac.finish(code, 31, &length));
    EXPECT_EQ(0u, length);
}

} // namespace
} // namespace zarvo
