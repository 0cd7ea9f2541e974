/*
 * Exercises the file helpers on real files, directories, links and FIFOs, and the handler that
 * BOOST_ASSERT calls when an assertion fails. The directories come from ConfigurationTestDir,
 * while the resource and user data paths are set on the process-wide Environment and have to be
 * reset after use. Configuration text read before a failure selects whether the handler throws or
 * exits. Cases that end the process run as death tests in a child process.
 */
#include <boost/assert.hpp>

#include "util/file_utils.h"

#include "base/environment.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/sockets_test_config.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

using zarvo::ConfigurationTestDir;
using zarvo::writeFile;

// A file that cannot be opened gives no lines, so a missing crash log shows up as a count of 0. A
// last line without a newline still counts.
std::vector<std::string> fileLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(FileStatus, ExistenceAndDirectoriesFollowLinks)
{
    ConfigurationTestDir dir;
    writeFile(dir.file("file"), "x");
    ASSERT_EQ(0, ::mkdir(dir.file("dir").c_str(), 0700));
    ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0600));
    ASSERT_EQ(0, ::symlink(dir.file("dir").c_str(), dir.file("dirlink").c_str()));
    // The link itself exists but its target does not. Both helpers follow links, so the row for it
    // expects false twice.
    ASSERT_EQ(0, ::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()));
    const struct
    {
        const char* name;
        bool exists;
        bool directory;
    } rows[] = {
        {"file", true, false},      {"dir", true, true},        {"fifo", true, false},   {"dirlink", true, true},
        {"dangling", false, false}, {"missing", false, false}, {"file/below", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.exists, zarvo::existsAsAnything(dir.file(row.name))) << row.name;
        EXPECT_EQ(row.directory, zarvo::isDirectory(dir.file(row.name))) << row.name;
    }
    EXPECT_FALSE(zarvo::existsAsAnything(""));
    EXPECT_FALSE(zarvo::isDirectory(""));
}

TEST(ReadFile, ReadsRegularFilesWhole)
{
    ConfigurationTestDir dir;
    // The explicit length 6 is needed because the constructor from a plain C string would stop at
    // the first NUL and keep only "a".
    const std::string binary("a\0b\0\xff\n", 6);
    writeFile(dir.file("binary"), binary);
    writeFile(dir.file("empty"), "");

    // The old text shows that reading replaces the string instead of appending, and that an empty
    // file clears it.
    std::string content = "old";
    EXPECT_TRUE(zarvo::readFile(dir.file("binary"), content));
    EXPECT_EQ(binary, content);
    EXPECT_TRUE(zarvo::readFile(dir.file("empty"), content));
    EXPECT_EQ("", content);
}

TEST(ReadFile, RefusesWhatIsNotARegularFile)
{
    ConfigurationTestDir dir;
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    // The FIFO has no writer, so an ordinary blocking open for reading would hang the test; the
    // refusal has to come before that.
    for (const std::string& path : {dir.file("missing"), dir.path(), dir.file("fifo")}) {
        std::string content = "unchanged";
        EXPECT_FALSE(zarvo::readFile(path, content)) << path;
        EXPECT_EQ("unchanged", content) << path;
    }
}

class ListFilesInDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"a.txt", "b.txt", "c.TXT", "d.log", "noext"})
            writeFile(dir.file(name), "x");
        // This directory carries a matching extension and plaindir has none, so a listing that
        // forgot to check the file type would fail for "txt", "" and "*".
        boost::filesystem::create_directory(dir.file("x.txt"));
        boost::filesystem::create_directory(dir.file("plaindir"));
    }

    std::set<std::string> listed(const std::string& pattern)
    {
        std::set<std::string> names;
        EXPECT_TRUE(zarvo::listFilesInDir(names, dir.path(), pattern)) << pattern;
        return names;
    }

    ConfigurationTestDir dir;
};

TEST_F(ListFilesInDir, SelectsRegularFilesByExtension)
{
    using Names = std::set<std::string>;
    // The leading dot is optional, case counts, an empty pattern selects names without an
    // extension, and "*" selects all regular files.
    EXPECT_EQ((Names{"a.txt", "b.txt"}), listed("txt"));
    EXPECT_EQ((Names{"a.txt", "b.txt"}), listed(".txt"));
    EXPECT_EQ((Names{"c.TXT"}), listed("TXT"));
    EXPECT_EQ((Names{"noext"}), listed(""));
    EXPECT_EQ((Names{"a.txt", "b.txt", "c.TXT", "d.log", "noext"}), listed("*"));
}

TEST_F(ListFilesInDir, AddsToTheNamesItIsGiven)
{
    std::set<std::string> names = {"earlier"};
    EXPECT_TRUE(zarvo::listFilesInDir(names, dir.path(), "log"));
    EXPECT_EQ((std::set<std::string>{"d.log", "earlier"}), names);
}

TEST_F(ListFilesInDir, RefusesAPathThatIsNotADirectory)
{
    zarvo::LogCapture log;
    std::set<std::string> names;
    for (const std::string& path : {dir.file("a.txt"), dir.file("missing")}) {
        EXPECT_FALSE(zarvo::listFilesInDir(names, path, "*"));
        EXPECT_TRUE(log.contains(path + " is not a directory")) << path;
    }
    EXPECT_TRUE(names.empty());
}

TEST(TestDataDir, IsTheResourceDirectoryFollowedByTestData)
{
    ConfigurationTestDir resources;
    zarvo::Environment::accessInstance()->setStaticResourceDir(resources.path());
    EXPECT_EQ(resources.path() + "/test-data", zarvo::testZarvoDataDirHome());
    // The Environment outlives this test, so the path is reset before other tests run.
    zarvo::Environment::accessInstance()->setStaticResourceDir("");
}

TEST(TestDataDir, EndsTheProcessWhenNoResourceDirectoryHoldsIt)
{
    // The threadsafe style starts the test binary again for the child instead of only forking, and
    // the child runs this test from its top.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ConfigurationTestDir userData;
    zarvo::Environment::accessInstance()->setZarvoUserDataDir(userData.path());
    EXPECT_EXIT(zarvo::testZarvoDataDirHome(), ::testing::ExitedWithCode(1), "");
    zarvo::Environment::accessInstance()->setZarvoUserDataDir("");
}

// Points the user data directory at a directory of the test's own, so that crashLog() names the
// file the handler writes.
class AssertionHandler : public ::testing::Test
{
protected:
    void SetUp() override { zarvo::Environment::accessInstance()->setZarvoUserDataDir(dataDir.path()); }
    void TearDown() override { zarvo::Environment::accessInstance()->setZarvoUserDataDir(""); }

    std::string crashLog() const { return dataDir.file("zarvo-crash-log.txt"); }

    ConfigurationTestDir dataDir;
};

// Matches the handler's message for an assertion of this file.
const std::string kMessagePattern =
    R"(Application thrd \{0x[0-9a-f]+\} aborted as assertion '1 \+ 1 == 3' failed in )"
    R"(.*file_utils_test\.cpp, line [0-9]+ \(.*TestBody.*\))";

TEST_F(AssertionHandler, ThrowsWhenConfiguredSoAndWritesTheCrashLogOnce)
{
    zarvo_test::readTestConfiguration("exitOnBoostAssertFail=0\n");
    zarvo::LogCapture log;

    // Stays empty if nothing is thrown, and the match below then fails.
    std::string what;
    try {
        BOOST_ASSERT(1 + 1 == 3);
    } catch (const zarvo::AssertionFailedException& e) {
        what = e.what();
    }
    EXPECT_TRUE(std::regex_match(what, std::regex("Boost assertion failure: " + kMessagePattern))) << what;
    EXPECT_TRUE(log.contains("aborted as assertion '1 + 1 == 3'"));

    const auto lines = fileLines(crashLog());
    // This has to be an ASSERT, because lines[0] is read below. The logged line has a timestamp
    // where the exception text has its "Boost assertion failure: " prefix; the fraction of a
    // second may be absent.
    ASSERT_EQ(1u, lines.size());
    const std::regex line(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{6})?: )" +
                          kMessagePattern);
    EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];

    // Later failures still throw; the crash log keeps its first line only.
    EXPECT_THROW(BOOST_ASSERT_MSG(1 + 1 == 3, "dropped"), zarvo::AssertionFailedException);
    EXPECT_EQ(1u, fileLines(crashLog()).size());
}

TEST_F(AssertionHandler, ExitsWithStatusOneWhenConfiguredSo)
{
    zarvo_test::readTestConfiguration("exitOnBoostAssertFail=1\n");
    // The exit happens in the child, so the test process itself goes on.
    EXPECT_EXIT(BOOST_ASSERT(1 + 1 == 3), ::testing::ExitedWithCode(1), "");
}

TEST_F(AssertionHandler, StillThrowsWithoutADataDirectory)
{
    // A fresh process, whose first failure is the one below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zarvo_test::readTestConfiguration("exitOnBoostAssertFail=0\n");
    // A regular file where the data directory under HOME should be.
    zarvo::Environment::accessInstance()->setZarvoUserDataDir("");
    writeFile(dataDir.file(".zarvo"), "");
    const char* home = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards the pointer
    // only tells whether HOME was set at all, which decides between restoring and removing it.
    const std::string savedHome = home ? home : "";
    setenv("HOME", dataDir.path().c_str(), 1);
    EXPECT_EXIT(
        {
            try {
                BOOST_ASSERT(1 + 1 == 3);
            } catch (const zarvo::AssertionFailedException&) {
                // Status 42 can only come from this catch block, which sets it apart from the
                // handler's own exit with status 1.
                std::exit(42);
            }
        },
        ::testing::ExitedWithCode(42), "");
    if (home)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

} // namespace
