/*
 * Plugs outputs into the logging core: one that keeps each line's text in memory for a test to
 * query, and one that copies lines to standard error. Logging threads append while the test reads,
 * so a mutex guards the texts.
 */
#include "support/log_capture.h"

#include "base/log.h"
#include "base/logoutput.h"

#include <cstdio>
#include <utility>

ZARVO_LOG_MODULE(APP_TEST);

namespace zarvo {

class LogCapture::Output : public LogOutput
{
public:
    Output(std::shared_ptr<Lines> lines, std::function<void(const std::string&)> onLine)
        : LogOutput("test-capture"), lines_(std::move(lines)), onLine_(std::move(onLine))
    {
    }

    void print(LogMask::log_t, const boost::posix_time::ptime&, const std::string&,
               const std::string& text) override
    {
        {
            std::lock_guard<std::mutex> lock(lines_->mutex);
            lines_->texts.push_back(text);
        }
        // Called after the lock is released, so the callback may itself call lines() or clear()
        // without deadlocking on the mutex.
        if (onLine_)
            onLine_(text);
    }

private:
    std::shared_ptr<Lines> lines_;
    std::function<void(const std::string&)> onLine_;
};

LogCapture::LogCapture() : LogCapture(nullptr) {}

// The output is built from lines_, which must therefore stay declared before output_.
LogCapture::LogCapture(std::function<void(const std::string& text)> onLine)
    : lines_(std::make_shared<Lines>()), output_(new Output(lines_, std::move(onLine)))
{
    ZARVO_LOG_HANDLE.install(output_, true, __FILE__, __LINE__);
    ZARVO_LOG_HANDLE.useUnbufferedLog();
    // Drops whatever was collected while the output was being installed.
    clear();
}

LogCapture::~LogCapture()
{
    // Deleted only once the core reports it removed; otherwise it stays allocated, and its own
    // share of lines_ keeps later prints valid.
    if (ZARVO_LOG_HANDLE.uninstall(output_, __FILE__, __LINE__))
        delete output_;
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(lines_->mutex);
    return lines_->texts;
}

std::vector<std::string> LogCapture::linesContaining(const std::string& part) const
{
    std::vector<std::string> found;
    for (const std::string& line : lines())
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(lines_->mutex);
    lines_->texts.clear();
}

namespace {

void writeToStderr(const char* text, size_t length)
{
    std::fwrite(text, 1, length, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace

void copyLogToStderr()
{
    ZARVO_LOG_HANDLE.install(new LogOutputCallback("test-stderr", &writeToStderr), true, __FILE__, __LINE__);
    ZARVO_LOG_HANDLE.useUnbufferedLog();
}

} // namespace zarvo
