// The DNS pre-resolver on loopback names: its host list, its pace, and a
// stop that ends the chain.
#include "app/client/api/dns_heater.h"

#include "base/log.h"
#include "support/framework_test_util.h"
#include "support/log_capture.h"
#include "support/threads_test_util.h"
#include "util/zarvo_io_service.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zarvo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class DnsHeaterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        framework_test::configure();
        // Turns on every level for the module, because the tests read the heater's progress from
        // its log lines.
        Log::enableEnum(Log::APP, LogMask::all, __FILE__, __LINE__);
    }
    void TearDown() override { ZarvoIoServiceSingleton::cleanup(); }

    // Waits for a line, since the chain goes on after run() has returned. Use it before checking
    // that another line is absent.
    bool logged(const std::string& part)
    {
        return test::waitUntil([&] { return log_.contains(part); });
    }

    LogSetting saved_{true};
    LogCapture log_;
};

TEST_F(DnsHeaterTest, ResolvesEveryHintOneASecond)
{
    const auto start = Clock::now();
    // Comma, semicolon and blank all separate hosts, and duplicates are kept, so this gives three
    // entries.
    const auto heater = std::make_shared<DnsHeater>("localhost,localhost; localhost");
    EXPECT_TRUE(log_.contains("DNS heater hosts after api input: localhost, localhost, localhost"));
    heater->run();
    EXPECT_TRUE(log_.contains("Pre-caching 3 DNS entries"));
    ASSERT_TRUE(logged("Done pre-caching"));
    // There is one step a second and one more to finish: three hosts take 3 + 1 = 4 seconds.
    EXPECT_GE(Clock::now() - start, 4s);
    EXPECT_EQ(3u, log_.linesContaining("Resolving localhost to populate DNS cache").size());
    EXPECT_EQ(3u, log_.linesContaining("Resolve complete, ec is ").size());
}

TEST_F(DnsHeaterTest, NoHintsEndAfterOneSecond)
{
    // An empty list still has the finishing step, so "Done" comes after 0 + 1 seconds.
    const auto heater = std::make_shared<DnsHeater>("");
    heater->run();
    EXPECT_TRUE(log_.contains("Pre-caching 0 DNS entries"));
    EXPECT_TRUE(logged("Done pre-caching"));
}

TEST_F(DnsHeaterTest, AStopEndsTheChain)
{
    const auto heater = std::make_shared<DnsHeater>("localhost localhost localhost");
    heater->run();
    // Comes well within the first second, before any host is due.
    heater->stop();
    EXPECT_TRUE(logged("Cancel requested"));
    EXPECT_FALSE(log_.contains("Resolving "));
    EXPECT_FALSE(log_.contains("Done pre-caching"));
}

TEST_F(DnsHeaterTest, AStopBeforeRunCancelsEarly)
{
    const auto heater = std::make_shared<DnsHeater>("localhost");
    heater->stop();
    heater->run();
    // Checked without waiting, because run() itself has to notice the earlier stop.
    EXPECT_TRUE(log_.contains("Early cancel"));
}

} // namespace
} // namespace zarvo
