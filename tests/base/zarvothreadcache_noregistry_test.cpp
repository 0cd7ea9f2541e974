// A process whose main thread never registers: every registry call answers
// its "no registry" value and threads run unrecorded. This must stay a
// program of its own, since registering the main thread cannot be undone.
#include "base/zarvothreadcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "base/zarvothreadbasic.h"
#include "base/zarvothreadgroup.h"

namespace zarvo {
namespace {

TEST(ZarvoThreadCacheWithoutRegistryTest, ThreadsRunJoinAndStayUnrecorded)
{
    // Both start at values that differ from the expected -1 and 0, so a body that never ran would
    // fail the checks.
    std::atomic<int64_t> idInside{0};
    std::atomic<int> registeredInside{1};
    ZarvoBasicThread thread("unrecorded", [&](const std::string& name) {
        EXPECT_EQ(name, "unrecorded");
        idInside = ZarvoThreadCache_FindCurrentThreadId();
        registeredInside = ZarvoThreadCache_RegisterCurrentThread(name.c_str());
    });
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(idInside.load(), -1);
    EXPECT_EQ(registeredInside.load(), 0);
    EXPECT_EQ(thread.tid(), -1);
    // Starting and joining a thread must not create a registry as a side effect.
    EXPECT_EQ(cache__.load(), nullptr);
}

TEST(ZarvoThreadCacheWithoutRegistryTest, EveryCallAnswersItsNoRegistryValue)
{
    // Has already ended; it only lends the calls below a real boost::thread address.
    boost::thread other([] {});
    other.join();

    // These calls answer 0 here, where a registry answers -1 to a refusal, so a thread start goes
    // ahead unrecorded instead of counting as failed.
    EXPECT_EQ(ZarvoThreadCache_PreregisterThreadName("a", true), 0);
    EXPECT_EQ(ZarvoThreadCache_PostregisterThread(&other, "a", true), 0);
    EXPECT_EQ(ZarvoThreadCache_UnregisterThreadName("a"), 0);
    EXPECT_EQ(ZarvoThreadCache_RegisterCurrentThread("a"), 0);
    ZarvoThreadCache_UnregisterCurrentThread();
    ZarvoThreadCache_UnregisterThread(&other);
    ZarvoThreadCache_UnregisterMainThread();
    EXPECT_EQ(ZarvoThreadCache_CountThreads(), 0u);
    EXPECT_EQ(ZarvoThreadCache_FindThreadId(&other), -1);
    EXPECT_EQ(ZarvoThreadCache_FindCurrentThreadId(), -1);
    EXPECT_TRUE(ZarvoThreadCache_DumpCacheAsJson().isNull());

    ZarvoThreadGroup group("quiet");
    // One stream takes the output of all four ways of printing, so a single empty string shows
    // that none of them wrote even a heading.
    std::ostringstream printed;
    ZarvoThreadCache_PrintCache(printed);
    ZarvoThreadCache_PrintGroup(printed, &group);
    printed << ZarvoThreadCachePrint() << group;
    EXPECT_EQ(printed.str(), "");
    EXPECT_EQ(cache__.load(), nullptr);
}

} // namespace
} // namespace zarvo
