/*
 * Checks log file rotation, limits, permissions and naming on real files in temporary directories.
 * One group builds LogOutputFile directly and prints lines of a fixed length, so the expected
 * files follow from simple arithmetic. The other goes through createEx, which depends on settings
 * loaded beforehand into Configuration::instance; there the line is written by the log thread, so
 * the test has to poll for it. That fixture restarts the log before and after each test.
 */
#include "base/log_output_file.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/log.h"
#include "support/configuration_test_dir.h"
#include "support/file_state.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/umask_scope.h"

ZARVO_LOG_MODULE(APP_TEST);

namespace zarvo {
namespace {

namespace bfs = boost::filesystem;

const std::string stamp = "240102-03:04:05.678";

// A file that cannot be opened gives an empty list and no error, so callers check for emptiness
// before they use front or back.
std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Writes `count` lines of 100 bytes each (stamp, text and newline).
void writeLines(LogOutputFile& output, int count)
{
    for (int i = 0; i < count; ++i) {
        std::ostringstream text;
        // The stamp has 19 characters and this text 5 + 3 + 1 + 71 = 80, which makes 100 bytes
        // with the newline. The zero padding makes alphabetical order equal to numerical order, on
        // which the rotation test relies; both hold for counts up to 1000.
        text << "line " << std::setw(3) << std::setfill('0') << i << " " << std::string(71, 'x');
        output.print(LogMask::info, boost::posix_time::ptime(), stamp, text.str());
    }
}

// 100 lines make 10000 bytes, ten times the limit of one file, so rotation happens often enough
// for the oldest lines to be dropped.
TEST(RotatingFileTest, RotationKeepsTheCountOfFilesWithTheNewestLinesInThePath)
{
    ConfigurationTestDir dir;
    const std::string path = dir.file("zarvo-api-log.txt");
    LogOutputFile output(path, 1000, 3);
    writeLines(output, 100);

    EXPECT_TRUE(bfs::exists(path));
    EXPECT_TRUE(bfs::exists(path + ".1"));
    EXPECT_TRUE(bfs::exists(path + ".2"));
    EXPECT_FALSE(bfs::exists(path + ".3"));
    EXPECT_EQ(3, output.rotatingFile().countFiles());
    // A file may pass the limit of 1000 by the line that fills it, hence one line of 100 bytes is
    // allowed on top.
    for (const std::string& file : {path, path + ".1", path + ".2"})
        EXPECT_LE(bfs::file_size(file), 1100u) << file;

    const std::vector<std::string> newest = readLines(path);
    ASSERT_FALSE(newest.empty());
    EXPECT_EQ(stamp + "line 099 " + std::string(71, 'x'), newest.back());
    const std::vector<std::string> older = readLines(path + ".1");
    ASSERT_FALSE(older.empty());
    // Every line starts with the same stamp, so the text comparison is decided by the line number:
    // the last line in .1 must precede the first in the current file.
    EXPECT_LT(older.back(), newest.front());

    // The current file goes as well, since the count of 3 above included it.
    output.rotatingFile().removeFileRotations();
    EXPECT_EQ(0, output.rotatingFile().countFiles());
}

// Rotation needs the current file and at least one older one, so 0 and 1 are both raised to 2. At
// the other end the count is cut to maxFileCount and the cut is logged.
TEST(RotatingFileTest, CountsOfOneOrLessKeepTwoFilesAndHugeCountsAreBounded)
{
    for (int64_t count : {0, 1}) {
        ConfigurationTestDir dir;
        const std::string path = dir.file("log.txt");
        LogOutputFile output(path, 1000, count);
        writeLines(output, 50);
        EXPECT_EQ(2, output.rotatingFile().fileCount());
        EXPECT_TRUE(bfs::exists(path + ".1")) << count;
        EXPECT_FALSE(bfs::exists(path + ".2")) << count;
    }

    LogHandle::stop();
    LogHandle::start();
    LogCapture capture;
    // The constructor alone applies the bound and logs it; nothing is written under this name.
    RotatingFile huge("unused", 1000, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(RotatingFile::maxFileCount, huge.fileCount());
    EXPECT_TRUE(capture.contains("Log file count 9223372036854775807 bounded to 1000"));
}

// The limit is the given number times 1000. 2147484 is the smallest input whose product,
// 2147484000, exceeds a signed 32-bit number, and the largest 64-bit input is capped at the
// int64_t maximum and does not wrap.
TEST(RotatingFileTest, SizeLimitIsComputedWithoutOverflow)
{
    EXPECT_EQ(10000000, LogOutputFile::sizeLimitOf(10000));
    EXPECT_EQ(2147484000, LogOutputFile::sizeLimitOf(2147484));
    EXPECT_EQ(std::numeric_limits<int64_t>::max(),
              LogOutputFile::sizeLimitOf(std::numeric_limits<uint64_t>::max()));
}

TEST(RotatingFileTest, AFileThatCannotBeOpenedCostsEachLineAMessage)
{
    ConfigurationTestDir dir;
    const std::string path = dir.file("in-the-way");
    // A directory at the log's path makes every attempt to open it fail. Two lines give two
    // messages, so opening is tried again for each line and not given up after the first failure.
    bfs::create_directory(path);
    LogOutputFile output(path, 1000, 3);
    ::testing::internal::CaptureStderr();
    writeLines(output, 2);
    EXPECT_EQ("Could not open logfile.\nCould not open logfile.\n",
              ::testing::internal::GetCapturedStderr());
}

// A log holds what the process did, names and addresses among it: a file
// that the log creates is its owner's only, also after a rotation; one that
// exists keeps its mode (a log a user shares on purpose stays shared).
TEST(RotatingFileTest, NewFilesArePrivateAndExistingOnesKeepTheirMode)
{
    // Rotation renames the old file along with its mode and starts a new one with 0600. In the
    // last row 20 lines must cause a single rotation: a second one would move a file of mode 0600
    // to .1, where 0644 is expected.
    const struct
    {
        const char* what;
        mode_t existing; // 0: no file yet
        int lines;       // of 100 bytes, 11 of them fill a file of 1000
        mode_t after;
        mode_t rotatedAfter; // 0: no rotation
    } rows[] = {
        {"a new file", 0, 1, 0600, 0},
        {"an existing shared file", 0644, 1, 0644, 0},
        {"an existing private file", 0600, 1, 0600, 0},
        {"the file begun by a rotation", 0644, 20, 0600, 0644},
    };
    // Fixes the umask, so that 0600 must come from the log's own request; a plain 0666 would end
    // up as 0644 here.
    UmaskScope umask(022);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ConfigurationTestDir dir;
        const std::string path = dir.file("zarvo-api-log.txt");
        if (row.existing) {
            ASSERT_TRUE(writeFileWithMode(path, "older\n", row.existing));
        }
        LogOutputFile output(path, 1000, 3);

        writeLines(output, row.lines);

        EXPECT_EQ(octalMode(FileState::of(path).permissions()), octalMode(row.after));
        EXPECT_EQ(bfs::exists(path + ".1"), row.rotatedAfter != 0);
        if (row.rotatedAfter) {
            EXPECT_EQ(octalMode(FileState::of(path + ".1").permissions()), octalMode(row.rotatedAfter));
        }
    }
}

// Creating the output reads the configuration, which a test data directory provides.
class LogOutputFileCreateTest : public ::testing::Test
{
protected:
    // The items are updated after the file is read, so that they override what it contains. Disk
    // usage must be enabled, or createEx would succeed without giving an output.
    void SetUp() override
    {
        LogHandle::stop();
        LogHandle::start();
        Configuration::instance->readConfigFile(dir_.path(), true, "");
        Configuration::instance->updateItem(1, "disableDiscUsage=0");
        Configuration::instance->updateItem(2, "logUnbuffered=0");
    }
    void TearDown() override
    {
        LogHandle::stop();
        LogHandle::start();
    }

    std::string logs() const { return dir_.path() + "/logs"; }

    ConfigurationTestDir dir_;
};

TEST_F(LogOutputFileCreateTest, CreatesTheFileInTheLogsDirectoryAndLogsIntoIt)
{
    LogOutputFile* output = nullptr;
    ASSERT_TRUE(LogOutputFile::createEx(dir_.path(), "zarvo-api-log", output));
    ASSERT_NE(nullptr, output);
    const std::string path = logs() + "/zarvo-api-log.txt";
    EXPECT_EQ("zarvo-api-log", output->name());
    EXPECT_EQ(path, output->persistentName());
    // This test sets neither size nor count, so both come from the configuration as loaded;
    // 10000000 is a setting of 10000 times 1000.
    EXPECT_EQ(10000000, output->rotatingFile().sizeLimit());
    EXPECT_EQ(5, output->rotatingFile().fileCount());

    ZLOG_ERROR << "into the file";
    // The log thread writes the line; wait for it, bounded.
    bool found = false;
    // Up to 500 rounds with 10 ms pauses wait about five seconds at most. The file is read from
    // its start each time, so a half-written line is simply seen whole in a later round.
    for (int i = 0; i < 500 && !found; ++i) {
        for (const std::string& line : readLines(path))
            found = found || line.find("into the file") != std::string::npos;
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(found);

    std::vector<Log::LogAdapterId> adapters;
    Log::getAdapters(adapters);
    ASSERT_FALSE(adapters.empty());
    EXPECT_EQ(path, adapters.back().persistentName);
}

// Relative names are encoded, get .txt appended and go below logs. An absolute name is kept as it
// is, without an added extension, and its missing directory is created. The size setting of 1
// becomes a limit of 1000 bytes.
TEST_F(LogOutputFileCreateTest, NamesAreEncodedAndAbsoluteNamesKept)
{
    Configuration::instance->updateItem(3, "logfileMaxSize=1");
    Configuration::instance->updateItem(4, "logfileMaxCount=3");
    const std::pair<std::string, std::string> cases[] = {
        {"a:b", logs() + "/a%3Ab.txt"},
        {"name.", logs() + "/name%2E.txt"},
        {"report 1 ", logs() + "/report 1%20.txt"},
        {dir_.path() + "/elsewhere/plain.log", dir_.path() + "/elsewhere/plain.log"},
    };
    for (const auto& c : cases) {
        LogOutputFile* output = nullptr;
        ASSERT_TRUE(LogOutputFile::createEx(dir_.path(), c.first, output)) << c.first;
        ASSERT_NE(nullptr, output);
        EXPECT_EQ(c.second, output->persistentName());
        EXPECT_EQ(1000, output->rotatingFile().sizeLimit());
        EXPECT_EQ(3, output->rotatingFile().fileCount());
        EXPECT_TRUE(bfs::is_directory(bfs::path(c.second).parent_path())) << c.second;
    }
}

// A true result does not promise an output: with disk usage disabled createEx returns true and
// leaves the pointer null, so a caller has to test the pointer as well.
TEST_F(LogOutputFileCreateTest, ALogsPathThatIsAFileFailsAndDisabledDiskUsageMakesNothing)
{
    std::ofstream(logs()) << "in the way";
    LogOutputFile* output = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(LogOutputFile::createEx(dir_.path(), "zarvo-api-log", output));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, output);

    // A fresh directory is needed, because in the first one logs already exists as a file.
    ConfigurationTestDir other;
    Configuration::instance->updateItem(5, "disableDiscUsage=1");
    EXPECT_TRUE(LogOutputFile::createEx(other.path(), "zarvo-api-log", output));
    EXPECT_EQ(nullptr, output);
    EXPECT_FALSE(bfs::exists(other.path() + "/logs"));
}

} // namespace
} // namespace zarvo
