/*
 * Checks a byte chunk whose single offset serves first as a write position and, after commit, as a
 * read position. The cases cover filling by hand, filling through assign, refusal of input beyond
 * the capacity, taking over a malloc'ed block, and copying.
 */
#include "util/data_chunk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(DataChunk, FillCommitReadCycle)
{
    DataChunk chunk(7u, 10u);
    EXPECT_EQ(7u, chunk.getSeqNum());
    EXPECT_EQ(10u, chunk.getRemainingSpace());
    std::memcpy(chunk.getOffsetBuffer(), "abcd", 4);
    chunk.incrementOffset(4);
    EXPECT_EQ(6u, chunk.getRemainingSpace());
    // Commit turns the write offset into the size and rewinds: with 4 of 10 bytes written it
    // returns 4, and 4 - 0 bytes are then left to read.
    EXPECT_EQ(4u, chunk.commit());
    EXPECT_EQ(4u, chunk.getSize());
    EXPECT_EQ(0u, chunk.getOffset());
    EXPECT_EQ(4u, chunk.getRemainingDataSize());
    EXPECT_FALSE(chunk.isLast());

    // The same call now moves the reader past 'a', leaving 4 - 1 = 3 bytes.
    chunk.incrementOffset(1);
    EXPECT_EQ('b', *chunk.getOffsetBuffer());
    EXPECT_EQ(3u, chunk.getRemainingDataSize());
    chunk.setLast(true);
    EXPECT_TRUE(chunk.isLast());
}

TEST(DataChunk, AssignIntoExactCapacity)
{
    DataChunk chunk(3u);
    EXPECT_EQ(3u, chunk.assign(std::string("xyz")));
    EXPECT_EQ(3u, chunk.getSize());
    EXPECT_EQ(0u, chunk.getOffset());
    EXPECT_TRUE(chunk.isLast());
    EXPECT_EQ(0, std::memcmp(chunk.getBuffer(), "xyz", 3));

    DataChunk fromText("hello", 5);
    EXPECT_EQ(5u, fromText.getSize());
    EXPECT_TRUE(fromText.isLast());
}

TEST(DataChunk, RefusesToPassTheCapacity)
{
    DataChunk chunk(4u);
    EXPECT_EQ(0u, chunk.assign("12345", 5));
    EXPECT_EQ(0u, chunk.getOffset());
    EXPECT_EQ(0u, chunk.getSize());
    EXPECT_FALSE(chunk.isLast());
    EXPECT_EQ(0u, chunk.assign(std::string(5, 'x')));

    // 3 + 2 would pass the capacity of 4, so the second step is dropped whole, not clamped to 4; a
    // later 3 + 1 just fits.
    chunk.incrementOffset(3);
    chunk.incrementOffset(2);
    EXPECT_EQ(3u, chunk.getOffset());
    chunk.incrementOffset(1);
    EXPECT_EQ(0u, chunk.getRemainingSpace());
    // One byte is less than the capacity of 4 but is refused, because no room is left behind the
    // offset.
    EXPECT_EQ(0u, chunk.assign("a", 1));

    DataChunk empty;
    EXPECT_EQ(nullptr, empty.getBuffer());
    empty.incrementOffset(1);
    EXPECT_EQ(0u, empty.getOffset());
    EXPECT_EQ(0u, empty.assign("", 0));
}

TEST(DataChunk, AssignAndOwnGivesStorage)
{
    DataChunk chunk(0u);
    EXPECT_EQ(nullptr, chunk.getBuffer());
    char* storage = static_cast<char*>(std::malloc(6));
    std::memcpy(storage, "abcdef", 6);
    chunk.assignAndOwn(storage, 6);
    // Pointer equality shows the block is taken over without copying, so the test does not free
    // it.
    EXPECT_EQ(storage, chunk.getBuffer());
    EXPECT_EQ(6u, chunk.getSize());
    EXPECT_EQ(6u, chunk.getRemainingSpace());
}

TEST(DataChunk, CopiesCommittedAndPartlyReadChunks)
{
    DataChunk committed("abcdef", 6);
    const DataChunk copy(committed);
    EXPECT_EQ(6u, copy.getSize());
    EXPECT_TRUE(copy.isLast());
    EXPECT_EQ(0u, copy.getSeqNum());
    EXPECT_EQ(0, std::memcmp(copy.getBuffer(), "abcdef", 6));

    // A partly read chunk: only the bytes its storage still holds are copied.
    committed.incrementOffset(4);
    // The copy starts afresh: "ef" sits at its index 0 and its size is 6 - 4 = 2.
    const DataChunk tail(committed);
    EXPECT_EQ(2u, tail.getSize());
    EXPECT_EQ(0, std::memcmp(tail.getBuffer(), "ef", 2));

    // The braces matter: with parentheses this would declare a function.
    const DataChunk none{DataChunk()};
    EXPECT_EQ(0u, none.getSize());
}

} // namespace
