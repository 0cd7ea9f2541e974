/*
 * Checks the standard and the URL-safe base64 functions with fixed rows, with input that breaks
 * off at a foreign byte, and with random round trips through both alphabets.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::string encode(const std::string& bytes)
{
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<uint32_t>(bytes.size()));
}

std::string encodeUrlSafe(const std::string& bytes)
{
    return base64_urlsafe_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<uint32_t>(bytes.size()));
}

TEST(Base64, KnownRows)
{
    EXPECT_EQ("", encode(""));
    EXPECT_EQ("AA==", encode(std::string(1, '\0')));
    EXPECT_EQ("YWJj", encode("abc"));
    EXPECT_EQ("YWI=", encode("ab"));
    // RFC 4648 test vectors.
    EXPECT_EQ("Zm9vYmFy", encode("foobar"));
    EXPECT_EQ("Zm9vYg==", encode("foob"));
    // The bits 111110 111111 1111 give 62, 63 and, filled up with two zero bits, 60: the
    // characters +, / and 8. The first two differ in the URL-safe alphabet, whose padding here is
    // a tilde.
    EXPECT_EQ("+/8=", encode("\xFB\xFF"));
    EXPECT_EQ("-_8~", encodeUrlSafe("\xFB\xFF"));

    EXPECT_EQ("\xFB\xFF", base64_urlsafe_decode("-_8~"));
    EXPECT_EQ("\xFB\xFF", base64_decode("+/8="));
    EXPECT_EQ("foobar", base64_decode("Zm9vYmFy"));
    // Missing padding is accepted. The lone character in the next row carries six bits, too few
    // for a byte, and yields nothing.
    EXPECT_EQ("fo", base64_decode("Zm8"));
    EXPECT_EQ("", base64_decode("Z"));
}

TEST(Base64, DecodingStopsAtTheFirstByteOutsideTheAlphabet)
{
    // A and B give twelve bits, enough for one zero byte. What follows the padding is not read.
    EXPECT_EQ(std::string(1, '\0'), base64_decode("AB=CD"));
    EXPECT_EQ("foo", base64_decode("Zm9v YmFy"));
    EXPECT_EQ("foo", base64_decode("Zm9v\nYmFy"));
    EXPECT_EQ("foo", base64_decode("Zm9v\xC3\xA9YmFy"));
    EXPECT_EQ("foo", base64_decode("Zm9v\xFFYmFy"));
    EXPECT_EQ("foo", base64_decode("Zm9v-_"));
    EXPECT_EQ("", base64_decode("\x80Zm9v"));
}

TEST(Base64, RandomRoundTripInBothAlphabets)
{
    std::mt19937 rng(42);
    for (int i = 0; i < 500; ++i) {
        // Lengths from 0 to 69 cover the three possible remainders modulo 3, and so each amount of
        // padding.
        std::string bytes(rng() % 70, '\0');
        for (char& c : bytes)
            c = static_cast<char>(rng());
        const std::string text = encode(bytes);
        ASSERT_EQ(0u, text.size() % 4);
        ASSERT_EQ(bytes, base64_decode(text));
        const std::string urlSafe = encodeUrlSafe(bytes);
        ASSERT_EQ(std::string::npos, urlSafe.find_first_of("+/="));
        ASSERT_EQ(bytes, base64_urlsafe_decode(urlSafe));
    }
}

} // namespace
