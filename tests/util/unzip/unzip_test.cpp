/*
 * Builds small zip archives, unpacks them with unzip() and checks the return value, the files on
 * disc and the captured log lines. The fixture keeps the archive beside a sandbox and unpacks one
 * level below it, so a member that climbs up one level shows in the sandbox listing. Many cases
 * are rows of one table, each starting from an emptied sandbox and a cleared log. Further tests
 * cover a patched name, unreadable archives, repeated extraction and two threads unpacking at
 * once.
 */
#include "util/unzip/unzip.h"

#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <thread>

namespace zarvo {
namespace {

namespace fs = boost::filesystem;
using zarvo_test::ZipMember;

// Lies outside the sandbox, where sandboxFiles() cannot see it, so the table test looks for it
// separately.
const std::string absoluteVictim = "/tmp/zarvo-unzip-absolute-victim.txt";

// Binary mode and stream iterators keep NUL bytes and whitespace intact. A file that cannot be
// opened yields an empty string.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UnzipTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { zarvo_test::readTestConfiguration("logSetting=*.all\n"); }

    UnzipTest()
    {
        fs::create_directories(target());
    }

    // Everything is unpacked below sandbox/target; the sandbox shows whether
    // anything landed beside it.
    std::string sandbox() const { return dir_.file("sandbox"); }
    std::string target() const { return sandbox() + "/target"; }
    std::string archive() const { return dir_.file("bundle.zip"); }

    // Relative path to content of every regular file in the sandbox.
    std::map<std::string, std::string> sandboxFiles() const
    {
        std::map<std::string, std::string> files;
        // Only regular files are listed, so an empty directory leaves no trace in the result. Keys
        // start at the sandbox: an unpacked file reads "target/a.txt", one that escaped a level up
        // "evil.txt".
        for (fs::recursive_directory_iterator it(sandbox()), end; it != end; ++it)
            if (fs::is_regular_file(it->path()))
                files[fs::relative(it->path(), sandbox()).string()] = readAll(it->path().string());
        return files;
    }

    ConfigurationTestDir dir_;
    LogCapture log_;
};

struct Row
{
    const char* label;
    std::vector<ZipMember> members;
    bool extracted;
    std::map<std::string, std::string> files; // below the sandbox, afterwards
    std::vector<std::string> logLines;
    UnzipLimits limits = UnzipLimits();
};

UnzipLimits limits(uint64_t bytes, uint64_t members) { return UnzipLimits{bytes, members}; }

TEST_F(UnzipTest, MembersBecomeFilesInsideTheTargetOnly)
{
    // The length is given because the literal's first byte is NUL, where a plain conversion would
    // stop.
    const std::string binary("\0\x01\xff\x7f", 4);
    const std::string big(40000, 'z');
    const std::string longName(2000, 'n');
    // A failure does not undo earlier work: ok.txt stays when '../evil.txt' is refused, and
    // crc.txt keeps its content despite the mismatch. Too many members is different: 3 against a
    // limit of 2 leave no file at all. With 4000 bytes allowed, the 5 bytes of "small" stay, while
    // "large" with 5000 leaves not even a partial file. The 2000-byte name is logged cut to 1025
    // characters.
    const std::vector<Row> rows = {
        {"plain files", {{"a.txt", "hello"}, {"b.bin", binary}, {"big.txt", big}}, true,
         {{"target/a.txt", "hello"}, {"target/b.bin", binary}, {"target/big.txt", big}},
         {"Successfully tested that zip could be opened: ", "Extracted file " + target() + "/big.txt"}},
        {"two levels deep without directory members", {{"x/y/z.txt", "deep"}}, true,
         {{"target/x/y/z.txt", "deep"}}, {}},
        {"a directory member, then a file in it", {{"d/", ""}, {"d/f.txt", "f"}, {"empty/", ""}}, true,
         {{"target/d/f.txt", "f"}}, {}},
        {"an empty archive", {}, true, {}, {}},
        {"a parent component", {{"ok.txt", "ok"}, {"../evil.txt", "x"}}, false, {{"target/ok.txt", "ok"}},
         {"Refusing zip member '../evil.txt'", "Unzip failure: Could not extract file '../evil.txt'"}},
        {"a parent component deeper down", {{"a/../../evil.txt", "x"}}, false, {},
         {"Unzip failure: Could not extract file 'a/../../evil.txt'"}},
        {"a parent directory member", {{"../evil/", ""}}, false, {}, {"Refusing zip member '../evil/'"}},
        {"a backslash parent component", {{"..\\evil.txt", "x"}}, false, {}, {"Refusing zip member"}},
        {"an absolute name", {{absoluteVictim, "x"}}, false, {}, {"Refusing zip member '" + absoluteVictim}},
        {"a 2000-byte name", {{longName, "x"}}, false, {}, {"Refusing zip member '" + longName.substr(0, 1025) + "'"}},
        {"a wrong CRC", {{"crc.txt", "checked content", true}}, false, {{"target/crc.txt", "checked content"}},
         {"Checksum mismatch in zip member crc.txt", "Unzip failure: Could not extract file 'crc.txt'"}},
        {"more members than allowed", {{"1", "1"}, {"2", "2"}, {"3", "3"}}, false, {},
         {"3 members, at most 2 are allowed"}, limits(1000, 2)},
        {"more bytes than allowed", {{"small", "12345"}, {"large", std::string(5000, 'l')}}, false,
         {{"target/small", "12345"}}, {"unpacks to more than 4000 bytes"}, limits(4000, 10)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Files left by an earlier row would be counted for this one. The archive lies outside the
        // sandbox and is written anew below.
        fs::remove_all(sandbox());
        fs::create_directories(target());
        log_.clear();
        ASSERT_TRUE(zarvo_test::writeZip(archive(), row.members));
        EXPECT_EQ(row.extracted, unzip(archive(), target(), row.limits)) << ::testing::PrintToString(log_.lines());
        EXPECT_EQ(row.files, sandboxFiles());
        EXPECT_FALSE(fs::exists(absoluteVictim));
        for (const std::string& line : row.logLines)
            EXPECT_TRUE(log_.contains(line)) << line;
    }
}

TEST_F(UnzipTest, NameWithEmbeddedNulIsRefused)
{
    ASSERT_TRUE(zarvo_test::writeZip(archive(), {{"nulXname.txt", "x"}}));
    // Both names are 12 bytes long, so the sizes and offsets stored in the archive still fit. The
    // explicit length carries the string past its NUL, whereas the logged name ends there.
    ASSERT_TRUE(zarvo_test::patchFile(archive(), "nulXname.txt", std::string("nul\0name.txt", 12)));
    EXPECT_FALSE(unzip(archive(), target()));
    EXPECT_TRUE(sandboxFiles().empty());
    EXPECT_TRUE(log_.contains("Refusing zip member 'nul'"));
}

TEST_F(UnzipTest, UnreadableArchives)
{
    EXPECT_FALSE(unzip(dir_.file("missing.zip"), target() + "/never"));
    EXPECT_TRUE(log_.contains("Could not open zip file " + dir_.file("missing.zip") + ": No such file or directory"));
    EXPECT_FALSE(fs::exists(target() + "/never"));

    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // unzip() reads it.
    std::ofstream(archive()) << "this is not a zip archive";
    log_.clear();
    EXPECT_FALSE(unzip(archive(), target()));
    EXPECT_EQ(1u, log_.linesContaining("Could not open zip file " + archive()).size());
    EXPECT_TRUE(sandboxFiles().empty());
}

TEST_F(UnzipTest, FileMemberOverAnExistingDirectoryFails)
{
    // A directory occupies the member's path, so it cannot be opened for writing. The expected 21
    // is EISDIR on Linux.
    fs::create_directories(target() + "/a.txt");
    ASSERT_TRUE(zarvo_test::writeZip(archive(), {{"a.txt", "x"}}));
    EXPECT_FALSE(unzip(archive(), target()));
    EXPECT_TRUE(log_.contains("Failure when opening output file for zip member \"" + target() + "/a.txt\": 21 - "));
    EXPECT_TRUE(log_.contains("Unzip failure: Could not extract file 'a.txt'"));
}

TEST_F(UnzipTest, ExtractingAgainOverwritesMembersAndKeepsOtherFiles)
{
    ASSERT_TRUE(zarvo_test::writeZip(archive(), {{"a.txt", "first"}, {"d/b.txt", "first"}}));
    ASSERT_TRUE(unzip(archive(), target()));
    std::ofstream(target() + "/mine.txt") << "mine";
    // This archive has no d/b.txt, so the old copy surviving shows that the target is not cleared
    // first.
    ASSERT_TRUE(zarvo_test::writeZip(archive(), {{"a.txt", "second, longer"}}));
    ASSERT_TRUE(unzip(archive(), target()));
    const std::map<std::string, std::string> expected = {
        {"target/a.txt", "second, longer"}, {"target/d/b.txt", "first"}, {"target/mine.txt", "mine"}};
    EXPECT_EQ(expected, sandboxFiles());
}

// The lines of one extraction never interleave with another's: each
// "..continuing" (the lock taken) is followed only by files of one target.
TEST_F(UnzipTest, ConcurrentExtractionsRunOneAfterAnother)
{
    std::vector<ZipMember> members;
    for (int i = 0; i < 60; ++i)
        members.push_back({"f" + std::to_string(i), std::string(3000, char('a' + i % 26))});
    ASSERT_TRUE(zarvo_test::writeZip(archive(), members));
    const std::string first = target() + "/one";
    const std::string second = target() + "/two";
    std::thread other([&] { EXPECT_TRUE(unzip(archive(), second)); });
    EXPECT_TRUE(unzip(archive(), first));
    other.join();

    std::string current;
    int extracted = 0;
    for (const std::string& line : log_.lines()) {
        if (line.find("..continuing") != std::string::npos) {
            current.clear();
            continue;
        }
        const size_t at = line.find("Extracted file ");
        if (at == std::string::npos)
            continue;
        // 15 is the length of "Extracted file ". A line ending in target/one/f0 gives target/one;
        // if target/two/f0 followed with no "..continuing" between them, the comparison below
        // would fail.
        const std::string dir = fs::path(line.substr(at + 15)).parent_path().string();
        if (current.empty())
            current = dir;
        EXPECT_EQ(current, dir) << line;
        ++extracted;
    }
    // Two extractions of 60 members each. The count also catches a log without matching lines,
    // where the loop would compare nothing.
    EXPECT_EQ(120, extracted);
}

} // namespace
} // namespace zarvo
