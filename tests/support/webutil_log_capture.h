// A log output for tests: installed while the object lives, it keeps every
// line so that a test can wait (bounded) for a text and count lines.
#pragma once

#include "base/logoutput.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace webutil_test {

class LogCapture : public zarvo::LogOutput
{
public:
    // Applies the given "module.level" texts (each sets the module's level)
    // and installs the output, which starts the log thread.
    explicit LogCapture(const std::vector<std::string>& enable);
    ~LogCapture() override;

    void print(zarvo::LogMask::log_t level, const boost::posix_time::ptime& time,
               const std::string& stamp, const std::string& text) override;

    // True once a line holding the fragment has arrived (at most 10 s).
    bool waitFor(const std::string& fragment);
    size_t count(const std::string& fragment);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
};

} // namespace webutil_test
