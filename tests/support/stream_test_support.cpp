#include "support/stream_test_support.h"

#include "support/threads_test_util.h"

#include <algorithm>
#include <cstdlib>

namespace zarvo {

void LiveObjectCounter::incObjectCount(const std::string& className)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[className];
}

void LiveObjectCounter::decObjectCount(const std::string& className)
{
    std::lock_guard<std::mutex> lock(mutex_);
    --counts_[className];
}

int LiveObjectCounter::count(const std::string& className)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[className];
}

ScopedObjectCount::ScopedObjectCount()
    : counter_(new LiveObjectCounter()), previous_(ObjectTrackerSingleton::instance())
{
    ObjectTrackerSingleton::instance() = counter_;
}

ScopedObjectCount::~ScopedObjectCount()
{
    ObjectTrackerSingleton::instance() = previous_;
}

bool ScopedObjectCount::waitForNone(const std::string& className)
{
    return test::waitUntil([&] { return count(className) == 0; });
}

size_t scaledTransfer(size_t bytes, size_t minimum)
{
    const char* scale = std::getenv("ZARVO_TEST_SCALE");
    long divisor = scale != nullptr ? std::strtol(scale, nullptr, 10) : 1;
    return std::max(bytes / static_cast<size_t>(std::max(divisor, 1L)), minimum);
}

} // namespace zarvo
