// Collects the lines written to the logging core while it lives, for tests
// that check what was logged. Installing it activates the core's output
// stage and switches it to unbuffered mode, so a line is collected before
// the statement that logged it returns.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

// A written line's header (time, level, thread, module) is padded to this
// width; the logged text follows it.
constexpr size_t logHeaderWidth = 76;

class LogCapture
{
public:
    LogCapture();
    // Also hands each line's text to `onLine` on the thread that wrote it, as
    // an application's log callback gets it while logging is unbuffered.
    explicit LogCapture(std::function<void(const std::string& text)> onLine);
    // Removes the output; construct and destroy it while the same core runs.
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each line as written: header and text, without the time stamp.
    std::vector<std::string> lines() const;
    // The lines whose text holds `part`.
    std::vector<std::string> linesContaining(const std::string& part) const;
    bool contains(const std::string& part) const { return !linesContaining(part).empty(); }
    void clear();

    struct Lines
    {
        mutable std::mutex mutex;
        std::vector<std::string> texts;
    };

private:
    std::shared_ptr<Lines> lines_;
    class Output;
    Output* output_;
};

// Installs, for the rest of the process, an output that writes every line
// unbuffered to standard error: a death test's child logs through it, so that
// the parent can match the lines written before the child ended.
void copyLogToStderr();

} // namespace zarvo
