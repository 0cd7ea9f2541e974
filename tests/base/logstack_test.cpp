#include "base/logstack.h"

#include <cstdlib>
#include <optional>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"

namespace zarvo {

// Exported (not static), so that the dump can name it.
__attribute__((noinline)) std::string dumpStackForTest(int count, const char* header,
                                                       const char* prefix)
{
    LogCapture capture;
    logStack(count, "caller.cpp", 12, header, prefix);
    const std::vector<std::string> lines = capture.linesContaining("caller.cpp(12)");
    return lines.empty() ? std::string() : lines.back();
}

namespace {

const std::string rule(73, '=');

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The dump's lines after the header of the log line.
std::vector<std::string> dumpLines(int count, const char* header = nullptr,
                                   const char* prefix = nullptr)
{
    const std::string line = dumpStackForTest(count, header, prefix);
    return splitLines(line.size() > logHeaderWidth ? line.substr(logHeaderWidth) : line);
}

class LogStackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogHandle::stop();
        LogHandle::start();
    }
};

TEST_F(LogStackTest, DumpIsFramedAndStartsAtTheCaller)
{
    const std::vector<std::string> lines = dumpLines(-1);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ("STACK DUMP", lines[0]);
    EXPECT_EQ(rule, lines[1]);
    EXPECT_EQ(rule, lines.back());
    EXPECT_EQ(0u, lines[2].find("zarvo::dumpStackForTest")) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find("(int, char const*, char const*) + ")) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find(" (")) << lines[2];
    EXPECT_EQ(')', lines[2].back()) << lines[2];
}

TEST_F(LogStackTest, DumpIsLoggedWhateverTheMasksSay)
{
    Log::disableString("log.all", __FILE__, __LINE__);
    const std::string line = dumpStackForTest(1, nullptr, nullptr);
    EXPECT_NE(std::string::npos, line.find("[_______LOG,forcd] caller.cpp(12): ")) << line;
}

TEST_F(LogStackTest, CountHeaderAndPrefix)
{
    EXPECT_EQ(std::vector<std::string>({"STACK:", rule, rule}), dumpLines(0, "STACK:"));

    const std::vector<std::string> two = dumpLines(2, nullptr, ">> ");
    ASSERT_EQ(5u, two.size());
    EXPECT_EQ(0u, two[2].find(">> zarvo::dumpStackForTest")) << two[2];
    EXPECT_EQ(0u, two[3].find(">> ")) << two[3];
}

TEST_F(LogStackTest, NothingIsLoggedWhileLoggingIsStopped)
{
    LogHandle::stop();
    EXPECT_EQ(0, logStack(-1, __FILE__, __LINE__));
    LogHandle::start();
}

TEST(LogStackLine, LinuxSymbolLinesAreDemangledOrWrittenUnchanged)
{
    struct Case
    {
        const char* symbolLine;
        int libName;
        const char* written;
    };
    const Case cases[] = {
        {"/lib/libz.so(_ZN5zarvo3fooEi+0x1f) [0x7f00]", 1, "zarvo::foo(int) + 31 (/lib/libz.so)"},
        {"/lib/libz.so(_ZN5zarvo3fooEi+0x1f) [0x7f00]", 0, "zarvo::foo(int) + 31"},
        {"./app(main+0x10) [0x55]", 1, "main + 16 (./app)"},
        {"./app(_Zbroken+0x10) [0x55]", 0, "_Zbroken + 16"},
        {"/lib/libc.so.6(+0x2724a) [0x7f01]", 1, "/lib/libc.so.6(+0x2724a) [0x7f01]"},
        {"./app(main+0xzz) [0x55]", 1, "./app(main+0xzz) [0x55]"},
        {"[0x7f0000]", 1, "[0x7f0000]"},
        {"", 1, ""},
    };
    for (const Case& c : cases) {
        std::ostringstream os;
        linuxLineLogRaw(os, c.symbolLine, c.libName);
        EXPECT_EQ(std::string(c.written) + "\n", os.str()) << c.symbolLine;
    }
}

// The variable is read once per process, hence one child process per value.
void expectFrameEnding(const char* value, bool withLibrary)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (value)
                setenv("LOGSTACK_LIBNAME", value, 1);
            else
                unsetenv("LOGSTACK_LIBNAME");
            LogHandle::stop();
            LogHandle::start();
            const std::vector<std::string> lines = dumpLines(1);
            const bool ok = lines.size() == 4 && (lines[2].back() == ')') == withLibrary;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LogStackLibName, FramesNameTheirLibraryUnlessTheVariableIsZero)
{
    expectFrameEnding(nullptr, true);
    expectFrameEnding("1", true);
    expectFrameEnding("0", false);
    expectFrameEnding("none", false);
}

TEST(LogStamp, NineteenCharactersWithTruncatedMilliseconds)
{
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    const std::pair<const char*, const char*> cases[] = {
        {"2023-12-31 23:59:59.999999", "231231-23:59:59.999"},
        {"2024-01-02 03:04:05.000999", "240102-03:04:05.000"},
        {"2009-10-11 12:13:14.150", "091011-12:13:14.150"},
        {"2100-02-28 00:00:00", "000228-00:00:00.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, LogUtil::makeStampString(time_from_string(c.first))) << c.first;

    std::string now;
    Log::makeTimeStamp(now);
    EXPECT_EQ(19u, now.size());
}

} // namespace
} // namespace zarvo
