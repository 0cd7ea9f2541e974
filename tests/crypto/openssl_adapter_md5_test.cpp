/*
 * Checks that an MD5 digest depends on the bytes alone and not on how the update calls divide
 * them. Each combination of message and piece size gets a fresh object, which takes its updates
 * and then one finish, and the result is compared as hex text.
 */
#include "crypto/openssl_adapter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zarvo {
namespace {

std::string hexOf(const uint8_t* bytes, size_t length)
{
    std::string hex;
    // Two hex digits and the terminator that snprintf adds.
    char digits[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        hex += digits;
    }
    return hex;
}

// RFC 1321, appendix A.5; fed in pieces of every size up to 7 bytes.
TEST(Md5Test, MatchesTheReferenceSuite)
{
    const struct
    {
        const char* input;
        const char* digest;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& row : rows) {
        for (size_t piece = 1; piece <= 7; ++piece) {
            SCOPED_TRACE(std::string(row.input) + " in pieces of " + std::to_string(piece));
            const std::string input = row.input;
            ossl::Md5 md5;
            // The last piece may be shorter: 14 bytes in pieces of 4 go in as 4, 4, 4 and 2. The
            // empty message makes no update call, so finish must work without one.
            for (size_t at = 0; at < input.size(); at += piece)
                ASSERT_TRUE(md5.update(input.data() + at, std::min(piece, input.size() - at)));
            uint8_t digest[ossl::Md5::digestSize];
            ASSERT_TRUE(md5.finish(digest));
            EXPECT_EQ(row.digest, hexOf(digest, sizeof digest));
        }
    }
}

} // namespace
} // namespace zarvo
