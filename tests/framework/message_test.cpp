/*
 * Pins down the value behaviour of AutomataId and Message: printed form, equality, hash, root
 * test, and the ids a message carries. Ids are compared with literal text and with a hash computed
 * separately here, so a change in either form shows up. Messages are printed through their base
 * class, to prove that the dynamic type is the one named.
 */
#include "framework/automataid.h"
#include "framework/message.h"
#include "support/framework_test_util.h"

#include <gtest/gtest.h>

#include <sstream>
#include <typeinfo>

using framework_test::TestMessage;

namespace {

std::string printed(const AutomataId& id)
{
    std::ostringstream os;
    os << id;
    return os.str();
}

// boost::hash_combine from a seed of 0, written out independently.
uint64_t referenceHash(uint64_t a, uint64_t b, uint64_t c)
{
    uint64_t seed = 0;
    // The seed feeds its own shifts, so the order of the values matters. From 0, 'c' (0x63) gives
    // 0x9e377a1c, and the next value is mixed with that; this is why (1, 2) and (2, 1) hash
    // differently.
    for (uint64_t v : {a, b, c})
        seed ^= v + 0x9e3779b9ULL + (seed << 6) + (seed >> 2);
    return seed;
}

} // namespace

TEST(AutomataId, PrintsKindAsCharacterOnlyWhenPrintable)
{
    struct Row
    {
        AutomataId id;
        const char* text;
    };
    // The rows sit on both sides of the printable range: 0x7E still prints as ~, while 0x7F, 0x80
    // and 0x1F fall back to hex. The other two parts are decimal, up to the largest uint32_t.
    const Row rows[] = {
        {AutomataId(), "AutomataId(0x0:0:0)"},
        {AutomataId('C', 0, 0), "AutomataId(C:0:0)"},
        {AutomataId(0x41, 7, 9), "AutomataId(A:7:9)"},
        {AutomataId(0x7E, 1, 2), "AutomataId(~:1:2)"},
        {AutomataId(0x7F, 1, 2), "AutomataId(0x7f:1:2)"},
        {AutomataId(128, 10, 11), "AutomataId(0x80:10:11)"},
        {AutomataId(0x1F, 255, 4294967295u), "AutomataId(0x1f:255:4294967295)"},
        {AutomataId(0xABCDEF01u, 16, 0), "AutomataId(0xabcdef01:16:0)"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.text, printed(row.id));
}

TEST(AutomataId, EqualityAndHash)
{
    EXPECT_EQ(AutomataId('c', 1, 2), AutomataId('c', 1, 2));
    EXPECT_NE(AutomataId('c', 1, 2), AutomataId('c', 2, 1));
    EXPECT_NE(AutomataId('c', 1, 2).hashValue(), AutomataId('c', 2, 1).hashValue());
    EXPECT_EQ(referenceHash('c', 1, 2), AutomataId('c', 1, 2).hashValue());
    EXPECT_EQ(referenceHash(0xFFFFFFFFu, 0xFFFFFFFFu, 5), AutomataId(0xFFFFFFFFu, 0xFFFFFFFFu, 5).hashValue());
    EXPECT_TRUE(AutomataId('C', 0, 0).isRoot());
    EXPECT_FALSE(AutomataId('c', 0, 1).isRoot());
}

TEST(Message, ToStringNamesDynamicTypeAndBothIds)
{
    TestMessage message(AutomataId('c', 7, 0));
    const Message& base = message;
    // The text of typeid names depends on the compiler, so the expected string asks for it too.
    EXPECT_EQ(std::string(typeid(TestMessage).name()) + " automataId_=AutomataId(c:7:0) zinkAId_=AutomataId(0x0:0:0)",
              base.toString());
    std::ostringstream os;
    os << base;
    EXPECT_EQ(base.toString(), os.str());
}

TEST(Message, ZinkAndRedirectedFlag)
{
    TestMessage message(AutomataId('c', 1, 0), AutomataId('m', 2, 0));
    EXPECT_EQ(AutomataId('m', 2, 0), message.getZink());
    EXPECT_FALSE(message.isRedirected());
    message.resetZink();
    EXPECT_EQ(AutomataId(), message.getZink());
    message.setZink(AutomataId('n', 3, 0));
    EXPECT_EQ(AutomataId('n', 3, 0), message.getZink());
    message.setRedirected();
    // The second call shows that the flag is set and not toggled.
    message.setRedirected();
    EXPECT_TRUE(message.isRedirected());
    message.setAutomataId(AutomataId('d', 1, 0));
    EXPECT_EQ(AutomataId('d', 1, 0), message.getAutomataId());
}
