/*
 * Checks TPT::Buffer as a character source over files, streams, memory and slices of another
 * buffer. The tests read through the bool conversion and getnextchar(), then cover sources without
 * content and moving the read position. Note the return values: unget() and seek() give true when
 * they could not move.
 */
#include "tpt/buffer.h"
#include "tpt/tptexception.h"

#include "support/configuration_test_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Tests the buffer before each read, so an empty source gives an empty string without a call to
// getnextchar().
std::string readAll(TPT::Buffer& buffer)
{
    std::string text;
    while (buffer)
        text += buffer.getnextchar();
    return text;
}

TEST(BufferTest, ReadsFilesStreamsMemoryAndSlicesAcrossChunks)
{
    zarvo::ConfigurationTestDir dir;
    std::string content;
    // The repeating alphabet makes a lost or doubled piece visible as a shift of the letters.
    for (int i = 0; i < 10000; ++i)
        content += char('a' + i % 26);
    std::ofstream(dir.file("t.tpt"), std::ios::binary) << content;

    TPT::Buffer file(dir.file("t.tpt"));
    EXPECT_EQ(dir.file("t.tpt"), file.getname());
    EXPECT_EQ(content, readAll(file));
    EXPECT_EQ(10000u, file.size());

    std::istringstream stream(content);
    TPT::Buffer fromStream(&stream);
    EXPECT_EQ("<stream>", fromStream.getname());
    EXPECT_EQ(content, readAll(fromStream));

    TPT::Buffer memory(content.data(), unsigned(content.size()));
    EXPECT_EQ("<memory>", memory.getname());
    // The end is exclusive: 4096 to 4100 is four characters. Since 4096 % 26 is 14, the slice
    // reads "opqr".
    TPT::Buffer slice(memory, 4096, 4100);
    EXPECT_EQ("<buffer>", slice.getname());
    EXPECT_EQ(content.substr(4096, 4), readAll(slice));
}

TEST(BufferTest, MissingOrEmptyFileIsAnEmptySource)
{
    zarvo::ConfigurationTestDir dir;
    std::ofstream(dir.file("empty.tpt"));
    // A directory path is treated like a missing file: no exception, just nothing to read.
    for (const std::string& path : {dir.file("missing.tpt"), dir.file("empty.tpt"), dir.path()}) {
        TPT::Buffer buffer(path);
        EXPECT_FALSE(bool(buffer)) << path;
        EXPECT_EQ(0u, buffer.size()) << path;
    }
    TPT::Buffer none("", 0);
    EXPECT_FALSE(bool(none));
}

TEST(BufferTest, UngetSeekResetAndIndexing)
{
    TPT::Buffer buffer("abc", 3);
    // At the start there is nothing to step back to; the position stays and 'a' is still the next
    // character.
    EXPECT_TRUE(buffer.unget());
    EXPECT_EQ('a', buffer.getnextchar());
    EXPECT_EQ('b', buffer.getnextchar());
    EXPECT_EQ('c', buffer.getnextchar());
    EXPECT_FALSE(bool(buffer));
    // Stepping back from the end succeeds, so the buffer turns true again and gives 'c' a second
    // time.
    EXPECT_FALSE(buffer.unget());
    EXPECT_TRUE(bool(buffer));
    EXPECT_EQ('c', buffer.getnextchar());
    // 4 lies beyond the three characters and is refused, while 1 is accepted and becomes the
    // offset.
    EXPECT_TRUE(buffer.seek(4));
    EXPECT_FALSE(buffer.seek(1));
    EXPECT_EQ(1u, buffer.offset());
    EXPECT_EQ('b', buffer.getnextchar());
    buffer.reset();
    EXPECT_EQ(0u, buffer.offset());
    EXPECT_TRUE(bool(buffer));
    // Indexing does not depend on the read position, which is 0 here. Index 3 equals the length
    // and is the first one to throw.
    EXPECT_EQ('c', buffer[2]);
    EXPECT_THROW(buffer[3], TPT::tptexception);
    try {
        buffer[3];
    } catch (const TPT::tptexception& e) {
        EXPECT_STREQ("Index out of bounds", e.what());
    }
}

} // namespace
