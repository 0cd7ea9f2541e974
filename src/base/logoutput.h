// The output stage of logging: the entries that statements build, the queue
// and the "LogThread" that writes them to every installed output, and the
// standard-output and C-callback outputs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "base/concurrent_queue_boost.h"
#include "base/log.h"

namespace zarvo {

class ZarvoBasicThread;

// One line: its level, the time it was made and the header plus text.
class LogEntry
{
public:
    explicit LogEntry(LogMask::log_t level);

    // A new entry of `level`, made from a spent one when there is one.
    static std::shared_ptr<LogEntry> make(LogMask::log_t level);
    // Keeps written entries that nobody else holds for reuse; `entries` is
    // empty afterwards.
    static void recycle(std::vector<std::shared_ptr<LogEntry>>& entries);

    LogMask::log_t level() const { return level_; }
    // The local wall-clock time at which the entry was made.
    boost::posix_time::ptime localTime() const;
    // The header and the statement's text.
    std::string& text() { return text_; }
    const std::string& text() const { return text_; }
    void removeTrailingNewlines();

    // Set on a line logged while another line was being written.
    bool nested() const { return nested_; }
    void markNested() { nested_ = true; }

private:
    void restart(LogMask::log_t level);

    LogMask::log_t level_;
    // Microseconds since the epoch: taking the time must not cost the C
    // library's time-zone lock on the logging thread.
    int64_t utcMicroseconds_;
    std::string text_;
    bool nested_ = false;
};

// The base of all outputs. An output receives a line when its filter has a
// bit of the line's level.
class LogOutput
{
public:
    explicit LogOutput(std::string name);
    virtual ~LogOutput();
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    virtual std::string persistentName() const;
    // Writes one finished line; `time` is local time.
    virtual void print(LogMask::log_t level, const boost::posix_time::ptime& time,
                       const std::string& stamp, const std::string& text) = 0;

    const std::string& name() const { return name_; }
    LogMask::log_t filter() const { return filter_; }

protected:
    // The common writing: stamp, text and a newline, then a flush.
    static void print(std::ostream& os, const std::string& stamp, const std::string& text);

private:
    std::string name_;
    LogMask::log_t filter_ = LogMask::all;
};

// The output stage as the logging core sees it.
class LogOutputIf
{
public:
    virtual ~LogOutputIf();

    virtual bool install(LogOutput* output, bool start, const char* file, int line) = 0;
    virtual bool uninstall(LogOutput* output, const char* file, int line) = 0;
    virtual void push(const std::shared_ptr<LogEntry>& entry) = 0;
    virtual bool installCout(bool start, const char* file, int line) = 0;
    virtual bool uninstallCout(const char* file, int line) = 0;
    virtual LogOutputCout* getCout() = 0;
    virtual void useUnbufferedLog() = 0;
    virtual void getAdapters(std::vector<Log::LogAdapterId>& list) = 0;

    static std::unique_ptr<LogOutputIf> factory(bool verbose);
};

// Queues entries and writes them on "LogThread", or on the logging thread
// once unbuffered. States: 0 idle, 1 running, 2 stop requested, 3 loop ended,
// 4 unbuffered.
class LogOutputImpl : public LogOutputIf
{
public:
    enum State { idle = 0, running = 1, stopRequested = 2, loopEnded = 3, unbuffered = 4 };

    explicit LogOutputImpl(bool verbose);
    // Stops and joins the log thread before the queue and the outputs go.
    ~LogOutputImpl() override;

    bool install(LogOutput* output, bool start, const char* file, int line) override;
    bool uninstall(LogOutput* output, const char* file, int line) override;
    void push(const std::shared_ptr<LogEntry>& entry) override;
    bool installCout(bool start, const char* file, int line) override;
    bool uninstallCout(const char* file, int line) override;
    LogOutputCout* getCout() override;
    void useUnbufferedLog() override;
    void getAdapters(std::vector<Log::LogAdapterId>& list) override;

    // Activates the stage; false when it already was.
    bool start();
    // The body of "LogThread".
    void operator()(const std::string& name);
    // Writes everything queued on the calling thread.
    void writeQueued();

    int state() const { return state_.load(); }
    uint64_t queueMax() const { return max_.load(); }

    // The time stamp of the construction of the process's first stage.
    static const std::string& startupTime();
    // The stage whose log thread is the calling thread, or null.
    static LogOutputImpl* ownThreadStage();

    static constexpr size_t maxQueueSize = 10000;

private:
    // One entry taken and written; `queued` is the queue's size before.
    void step(uint64_t queued);
    // True when a line arrived while looking.
    bool awaitEntryBriefly();
    void dropOldestWhileIdle();
    void reportIdleDrops();
    void updateWatermark(uint64_t queued);
    void writeEntry(const LogEntry& entry);
    void logOwn(LogMask::log_t level, int line, const std::string& text);
    // A line of the LOG module, or null when its mask leaves the level out.
    static std::shared_ptr<LogEntry> makeOwnEntry(LogMask::log_t level, int line,
                                                  const std::string& text);
    // Polls the state every 10 ms, at most `polls` times; true once reached.
    bool pollState(const std::function<bool(int)>& reached, int polls);

    std::vector<LogOutput*> outputs_;
    std::recursive_mutex mutex_;
    std::atomic<bool> activated_{false};
    std::atomic<bool> verbose_;
    LogOutputCout* cout_ = nullptr;
    concurrent_queue_boost<std::shared_ptr<LogEntry>> queue_;
    const uint64_t step_ = 10;
    std::atomic<uint64_t> max_{10};
    std::atomic<int> state_{idle};
    // Lines dropped before the first activation, not yet reported.
    std::atomic<uint64_t> droppedWhileIdle_{0};
    // Whether the log thread is inside a burst of lines; read and written by
    // the log thread only.
    bool inBurst_ = false;
    std::unique_ptr<ZarvoBasicThread> thread_;
    // Entries the log thread has written and not yet handed back for reuse.
    std::vector<std::shared_ptr<LogEntry>> written_;
};

// Writes lines to the process's standard output.
class LogOutputCout : public LogOutput
{
public:
    LogOutputCout();
    void print(LogMask::log_t level, const boost::posix_time::ptime& time,
               const std::string& stamp, const std::string& text) override;

private:
    std::ostream& os_;
};

// Hands each line, stamp and text without a newline, to a C function.
class LogOutputCallback : public LogOutput
{
public:
    typedef void (*Function)(const char* text, size_t length);

    LogOutputCallback(std::string name, Function function);
    void print(LogMask::log_t level, const boost::posix_time::ptime& time,
               const std::string& stamp, const std::string& text) override;

private:
    Function function_;
};

} // namespace zarvo
