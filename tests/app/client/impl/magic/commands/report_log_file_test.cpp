/*
 * Tests how the report finds the current log file and reads its end. The first test installs
 * outputs in the process-wide log stage and takes them away again, since whatever stays installed
 * would be seen by later tests. The others write files into a directory of their own and compare
 * the tail with the content.
 */
#include "app/client/impl/magic/commands/report_log_file.h"

#include "base/log.h"
#include "base/logoutput.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/test_util.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace zarvo {
namespace {

// An output that names a file, as the file output does.
class NamedOutput : public LogOutput
{
public:
    // The name identifies the output to the log, while the path is what persistentName reports.
    NamedOutput(const std::string& name, const std::string& path) : LogOutput(name), path_(path) {}
    std::string persistentName() const override { return path_; }
    void print(LogMask::log_t, const boost::posix_time::ptime&, const std::string&, const std::string&) override {}

private:
    std::string path_;
};

TEST(ReportLogFileTest, CurrentFileIsTheLastOutputThatNamesOne)
{
    LogCapture capture; // starts the output stage
    // Installed outputs are referred to by the log, so they live on the heap and are deleted only
    // after uninstall has succeeded.
    auto* first = new NamedOutput("first", "/logs/first.txt");
    auto* second = new NamedOutput("second", "/logs/second.txt");
    ASSERT_TRUE(LogHandle::install(first, true, __FILE__, __LINE__));
    ASSERT_TRUE(LogHandle::install(second, true, __FILE__, __LINE__));
    {
        LogCapture unnamed; // installed last, with no file name
        EXPECT_EQ(ReportLogFile::currentPath(), "/logs/second.txt");
    }
    if (LogHandle::uninstall(second, __FILE__, __LINE__))
        delete second;
    EXPECT_EQ(ReportLogFile::currentPath(), "/logs/first.txt");
    if (LogHandle::uninstall(first, __FILE__, __LINE__))
        delete first;
}

// Bytes that tell every position apart, so a tail off by one shows.
std::string numberedBytes(size_t size)
{
    std::string bytes(size, '\0');
    // The product is cut down to its low byte after the shift: index 1 gives 7919 >> 5 = 247, and
    // index 2 gives 494, stored as 238.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919u) >> 5);
    return bytes;
}

TEST(ReportLogFileTest, ReadsTheLastBytesOnly)
{
    ConfigurationTestDir dir;
    const size_t limit = ReportLogFile::reportBytes;
    // The sizes lie below, at and just above the limit, where one byte has to be dropped.
    for (const size_t size : {size_t(0), size_t(10), limit, limit + 1, size_t(1500000)}) {
        const std::string content = numberedBytes(size);
        writeFile(dir.file("log.txt"), content);
        std::string tail = "(before)";
        ASSERT_TRUE(ReportLogFile::readTail(dir.file("log.txt"), limit, tail)) << size;
        EXPECT_EQ(tail.size(), std::min(size, limit)) << size;
        // Comparing inside EXPECT_TRUE keeps a failure from printing the whole content.
        EXPECT_TRUE(tail == content.substr(size - tail.size())) << size;
    }
}

TEST(ReportLogFileTest, MissingOrUnreadableFileGivesNothing)
{
    ConfigurationTestDir dir;
    // A directory of that name exists but cannot be read as a file.
    boost::filesystem::create_directory(dir.file("in-the-way.txt"));
    for (const std::string& path : {dir.file("missing.txt"), dir.file("in-the-way.txt"), std::string()}) {
        std::string tail = "(before)";
        EXPECT_FALSE(ReportLogFile::readTail(path, ReportLogFile::reportBytes, tail)) << path;
        // On failure the caller's string must be left as it was.
        EXPECT_EQ(tail, "(before)") << path;
    }
}

} // namespace
} // namespace zarvo
