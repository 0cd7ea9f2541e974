/*
 * Checks that a default NSI is all zeros, that its three parts print as unsigned decimals, and
 * that equality takes every part into account.
 */
#include "comm/packet/nsi.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace zarvo;

namespace {

std::string print(const NSI& nsi)
{
    std::ostringstream os;
    os << nsi;
    return os.str();
}

TEST(NSI, DefaultsToZeroAndPrintsItsThreeParts)
{
    NSI nsi;
    EXPECT_EQ(0u, nsi.cp);
    EXPECT_EQ(0u, nsi.sp);
    EXPECT_EQ(0u, nsi.co);
    EXPECT_EQ("(0.0.0)", print(nsi));
    EXPECT_EQ("(1.2.3)", print(NSI{1, 2, 3}));
    EXPECT_EQ("(4294967295.4294967295.18446744073709551615)",
              print(NSI{0xFFFFFFFF, 0xFFFFFFFF, ~0ULL}));
}

TEST(NSI, EqualWhenAllPartsAre)
{
    EXPECT_EQ((NSI{1, 2, 3}), (NSI{1, 2, 3}));
    // Each unequal pair differs in one part only, so a comparison that skipped a part would fail
    // here.
    EXPECT_NE((NSI{1, 2, 3}), (NSI{9, 2, 3}));
    EXPECT_NE((NSI{1, 2, 3}), (NSI{1, 9, 3}));
    EXPECT_NE((NSI{1, 2, 3}), (NSI{1, 2, 9}));
    EXPECT_EQ(NSI(), (NSI{0, 0, 0}));
}

} // namespace
