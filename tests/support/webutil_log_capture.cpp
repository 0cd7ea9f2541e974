/*
 * Collects log texts in a vector shared between the thread that prints and the test that reads.
 * print() appends under the mutex and wakes the waiters, while waitFor() and count() search the
 * same vector under that mutex. Lines are never removed, so both look at everything since
 * construction.
 */
#include "support/webutil_log_capture.h"

#include <algorithm>
#include <chrono>

ZARVO_LOG_MODULE(APP_TEST);

namespace webutil_test {

LogCapture::LogCapture(const std::vector<std::string>& enable) : zarvo::LogOutput("webutil-capture")
{
    for (const std::string& text : enable)
        zarvo::Log::enableString(text, __FILE__, __LINE__);
    // Installed last, once the levels are set.
    zarvo_log_handle.install(this, true, __FILE__, __LINE__);
}

LogCapture::~LogCapture()
{
    // Members are destroyed after this body, so the mutex and the lines still exist while the
    // output is being removed.
    zarvo_log_handle.uninstall(this, __FILE__, __LINE__);
}

void LogCapture::print(zarvo::LogMask::log_t, const boost::posix_time::ptime&, const std::string&,
                       const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text);
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    arrived_.notify_all();
}

bool LogCapture::waitFor(const std::string& fragment)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first sleep, so a line that came before the call counts
    // too. On timeout the result is false.
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
    });
}

size_t LogCapture::count(const std::string& fragment)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

} // namespace webutil_test
