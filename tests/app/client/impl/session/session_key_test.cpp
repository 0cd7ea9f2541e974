// The session key: its token form, its round trip and its comparisons.
#include "app/client/impl/session/session_key.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvo {
namespace {

// The 64 characters that can stand for data, then "~", which ends a token.
const std::string urlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_~";

TEST(SessionKeyTest, FreshKeysDifferAndTheirTokensAreUrlSafe)
{
    const SessionKey first;
    const SessionKey second;
    EXPECT_FALSE(first == second);
    for (const SessionKey* key : {&first, &second}) {
        const std::string token = key->getKey();
        // The length fits base64 of 32 bytes: ten groups of three bytes make 40 characters, the
        // two bytes left over make three more, and one padding character brings it to 44.
        EXPECT_EQ(44u, token.size());
        EXPECT_EQ('~', token.back());
        EXPECT_EQ(std::string::npos, token.find_first_not_of(urlSafeAlphabet)) << token;
    }
}

TEST(SessionKeyTest, AKeyMadeFromItsTokenEqualsIt)
{
    const SessionKey key;
    const SessionKey copy(key.getKey());
    EXPECT_TRUE(copy == key);
    EXPECT_EQ(key.getKey(), copy.getKey());
    // A key compares with a token's text on either side of the operator.
    EXPECT_TRUE(key == key.getKey());
    EXPECT_TRUE(key.getKey() == key);
}

TEST(SessionKeyTest, AKeyFromNoTextIsAllZeros)
{
    EXPECT_EQ("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA~", SessionKey("").getKey());
}

TEST(SessionKeyTest, TokensThatDifferAnywhereDoNotMatch)
{
    const SessionKey key;
    const std::string token = key.getKey();
    std::string changed = token;
    // The token is random, so the replacement depends on what stands there: "A" becomes "B" and
    // anything else becomes "A". The copy thus differs on every run.
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    std::string otherCase = token;
    // Swaps the case of each letter and leaves digits and signs alone.
    for (char& c : otherCase)
        c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
    const struct
    {
        const char* name;
        std::string token;
    } cases[] = {
        {"one character changed", changed},
        {"trailing ~ removed", token.substr(0, token.size() - 1)},
        {"other letter case", otherCase},
        {"empty", ""},
        {"longer", token + "A"},
    };
    for (const auto& row : cases)
        EXPECT_FALSE(key == row.token) << row.name;
}

} // namespace
} // namespace zarvo
