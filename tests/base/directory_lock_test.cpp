// Taking turns on a directory: a second holder waits its bounded tries and
// gives up while the first holds the lock, and gets it once the first is gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/directory_lock.h"
#include "support/configuration_test_dir.h"

namespace zarvo {
namespace {

using namespace std::chrono_literals;

constexpr int kTries = 5;
constexpr auto kPause = 10ms;

TEST(DirectoryLock, TakesTurnsAndGivesUpAfterItsTries)
{
    ConfigurationTestDir dir;
    std::optional<DirectoryLock> first;
    first.emplace(dir.path(), kTries, kPause);
    ASSERT_TRUE(first->held());
    EXPECT_EQ(0, first->error());

    const auto start = std::chrono::steady_clock::now();
    const DirectoryLock second(dir.path(), kTries, kPause);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(second.held());
    EXPECT_EQ(EWOULDBLOCK, second.error());
    EXPECT_GE(waited, (kTries - 1) * kPause) << "every try was made";
    EXPECT_LT(waited, 5s) << "the tries are bounded";

    first.reset();
    const DirectoryLock third(dir.path(), kTries, kPause);
    EXPECT_TRUE(third.held()) << "the lock ends with its holder";
}

TEST(DirectoryLock, NamesWhyAPathCannotBeLocked)
{
    ConfigurationTestDir dir;
    const DirectoryLock missing(dir.file("missing"), kTries, kPause);
    EXPECT_FALSE(missing.held());
    EXPECT_EQ(ENOENT, missing.error());
}

} // namespace
} // namespace zarvo
