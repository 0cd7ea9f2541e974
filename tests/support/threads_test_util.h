// Small bounded synchronisation helpers for the thread, queue and singleton tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "base/zarvothreadcache.h"

namespace zarvo {
namespace test {

// Every wait in these tests gives up after this long, so that a hang shows as
// a failure instead of a stuck test program.
const std::chrono::seconds boundedWait(30);

// A gate that threads wait at until it is opened.
class Latch
{
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        condition_.notify_all();
    }

    // True when the latch opened within the bounded wait.
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, boundedWait, [this] { return open_; });
    }

    bool isOpen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
};

// Polls the condition until it holds or the bounded wait is over.
inline bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + boundedWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The lines of a printed table or report.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// The member of a JSON array whose "name" is name, or a null value.
inline Json::Value findByName(const Json::Value& array, const std::string& name)
{
    if (!array.isArray())
        return Json::Value();
    for (const Json::Value& item : array) {
        if (item["name"].asString() == name)
            return item;
    }
    return Json::Value();
}

// The names of the threads in the thread registry that begin with prefix,
// in the given state ("RUNNING", ...) or, for an empty one, in any state.
inline std::vector<std::string> registeredThreads(const std::string& prefix, const std::string& state = "")
{
    std::vector<std::string> names;
    for (const Json::Value& thread : ZarvoThreadCache_DumpCacheAsJson()) {
        const std::string name = thread["name"].asString();
        if (name.compare(0, prefix.size(), prefix) == 0 && (state.empty() || thread["state"].asString() == state))
            names.push_back(name);
    }
    return names;
}

} // namespace test
} // namespace zarvo
