// Allocation failures injected into group construction and thread creation.
// The program replaces the global allocation functions, so it stands alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include "base/zarvothreadbasic.h"
#include "base/zarvothreadcache.h"
#include "base/zarvothreadgroup.h"
#include "support/threads_test_util.h"

namespace {

// When armed, the next allocation on this thread fails, or the next one of
// the given size when a size is set.
thread_local bool failNextAllocation = false;
thread_local std::size_t failingSize = 0;

void* allocate(std::size_t size)
{
    if (failNextAllocation && (failingSize == 0 || failingSize == size)) {
        failNextAllocation = false;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace zarvo {
namespace {

using test::Latch;

class ZarvoThreadFailureTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_EQ(ZarvoThreadCache_RegisterMainThread("QuennicMAIN"), 0); }
};

TEST_F(ZarvoThreadFailureTest, GroupWhoseConstructionFailedIsInert)
{
    failNextAllocation = true;
    ZarvoThreadGroup group("inert"); // a short name needs no allocation of its own
    EXPECT_FALSE(failNextAllocation);

    Latch finish;
    ZarvoBasicThread* thread = new ZarvoBasicThread("notAdded", [&finish](const std::string&) { finish.wait(); });
    group.add_thread(thread); // ignored: the object stays the caller's
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(group.count_running_threads(), 0u);
    EXPECT_FALSE(group.is_inside_blocking_operation());
    EXPECT_FALSE(group.is_thread_in(thread));
    EXPECT_FALSE(group.is_thread_in("notAdded"));
    EXPECT_TRUE(group.thread_objects().empty());
    group.join_all();
    group.interrupt_all();
    group.remove_thread(thread);
    group.remove_thread("notAdded");
    std::ostringstream printed;
    printed << group;
    EXPECT_EQ(printed.str(), "");

    EXPECT_TRUE(thread->joinable());
    finish.open();
    thread->join();
    delete thread;
}

TEST_F(ZarvoThreadFailureTest, ThreadThatCannotBeCreatedLeavesNoThreadAndNoRequest)
{
    struct Body
    {
        int runs = 0;
        void operator()(const std::string&) { ++runs; }
    };
    Body body;
    ZarvoBasicThread thread;
    const std::string name = "neverStarted";
    failingSize = sizeof(boost::thread); // the start request's allocations are larger
    failNextAllocation = true;
    EXPECT_FALSE(thread.start_thread(name.c_str(), boost::ref(body)));
    EXPECT_FALSE(failNextAllocation);
    failingSize = 0;
    EXPECT_FALSE(thread.joinable());
    thread.join();
    EXPECT_EQ(body.runs, 0);
    // The failed start removed its request again.
    EXPECT_EQ(ZarvoThreadCache_UnregisterThreadName(name.c_str()), -1);

    // The object can still be started.
    EXPECT_TRUE(thread.start_thread(name.c_str(), boost::ref(body)));
    thread.join();
    EXPECT_EQ(body.runs, 1);
}

} // namespace
} // namespace zarvo
