#include "base/logoutput.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <iterator>
#include <thread>

#include <boost/core/ref.hpp>
#include <boost/date_time/c_local_time_adjustor.hpp>

#include "base/cpu_relax.h"
#include "base/logstack.h"
#include "base/zarvothreadbasic.h"

ZARVO_LOG_MODULE(LOG);

namespace zarvo {

namespace {

thread_local LogOutputImpl* logThreadStage = nullptr;
// The entry being written by the calling thread, if any.
thread_local const LogEntry* entryBeingWritten = nullptr;

const std::chrono::milliseconds pollInterval(10);
// Bounds of the waits for the log thread: 99 polls when the stage goes, 500
// when switching to unbuffered mode.
const int destructionPolls = 99;
const int unbufferedPolls = 500;
// Looks at the queue before the log thread sleeps within a burst: 4 of them,
// 10 us apart.
const int briefWaitPolls = 4;
const std::chrono::microseconds briefWaitInterval(10);
// Bounds of the reuse of written entries: how many the pool keeps, the largest
// text buffer worth keeping, and how many change hands at a time.
const size_t maxSpentEntries = 64;
const size_t maxKeptCapacity = 4096;
const size_t recycleBatch = 8;

class WritingGuard
{
public:
    explicit WritingGuard(const LogEntry& entry) : previous_(entryBeingWritten)
    {
        entryBeingWritten = &entry;
    }
    ~WritingGuard() { entryBeingWritten = previous_; }

private:
    const LogEntry* previous_;
};

// Waits without giving up the processor.
void pauseFor(std::chrono::microseconds interval)
{
    const auto end = std::chrono::steady_clock::now() + interval;
    while (std::chrono::steady_clock::now() < end)
        cpuRelax();
}

int64_t nowMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An entry that nobody else holds and whose text buffer is of a usual size.
bool isReusable(const std::shared_ptr<LogEntry>& entry)
{
    return entry && entry.use_count() == 1 && entry->text().capacity() <= maxKeptCapacity;
}

// Written entries kept for reuse. Lines are made on the logging threads and
// released on the log thread: without reuse each line would take the
// allocator's lock on both, and the two would contend for it line by line.
// Never destroyed, since lines may be logged from static destructors.
class SpentEntries
{
public:
    static SpentEntries& instance()
    {
        static SpentEntries* const pool = new SpentEntries();
        return *pool;
    }

    // Moves up to `count` entries to `out`.
    void take(std::vector<std::shared_ptr<LogEntry>>& out, size_t count)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t taken = std::min(count, entries_.size());
        std::move(entries_.end() - static_cast<std::ptrdiff_t>(taken), entries_.end(),
                  std::back_inserter(out));
        entries_.resize(entries_.size() - taken);
    }

    // Takes what it keeps; the rest stays with the caller.
    void give(std::vector<std::shared_ptr<LogEntry>>& entries)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::shared_ptr<LogEntry>& entry : entries) {
            if (entries_.size() == maxSpentEntries)
                return;
            if (isReusable(entry))
                entries_.push_back(std::move(entry));
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<LogEntry>> entries_;
};

// Set once the calling thread's entries are gone: a line logged by a later
// thread-exit destructor is then made afresh.
thread_local bool threadEntriesGone = false;

// The spent entries a logging thread has taken from the pool, a batch at a
// time, so that it meets the log thread at the pool's lock only now and then.
class ThreadEntries
{
public:
    ~ThreadEntries() { threadEntriesGone = true; }

    std::shared_ptr<LogEntry> take()
    {
        if (entries_.empty())
            SpentEntries::instance().take(entries_, recycleBatch);
        if (entries_.empty())
            return nullptr;
        std::shared_ptr<LogEntry> entry = std::move(entries_.back());
        entries_.pop_back();
        return entry;
    }

private:
    std::vector<std::shared_ptr<LogEntry>> entries_;
};

thread_local ThreadEntries threadEntries;

} // namespace

// ---------------------------------------------------------------- LogEntry

LogEntry::LogEntry(LogMask::log_t level) : level_(level), utcMicroseconds_(nowMicroseconds())
{
    // Room for the header and a usual text: one allocation per line.
    text_.reserve(240);
}

std::shared_ptr<LogEntry> LogEntry::make(LogMask::log_t level)
{
    std::shared_ptr<LogEntry> entry = threadEntriesGone ? nullptr : threadEntries.take();
    if (!entry)
        return std::make_shared<LogEntry>(level);
    entry->restart(level);
    return entry;
}

void LogEntry::recycle(std::vector<std::shared_ptr<LogEntry>>& entries)
{
    SpentEntries::instance().give(entries);
    entries.clear();
}

void LogEntry::restart(LogMask::log_t level)
{
    level_ = level;
    utcMicroseconds_ = nowMicroseconds();
    text_.clear();
    nested_ = false;
}

boost::posix_time::ptime LogEntry::localTime() const
{
    // The C library's conversion takes its time-zone lock, and the offset can
    // only change at a whole second: look it up once per second and thread.
    using boost::posix_time::ptime;
    static const ptime epoch(boost::gregorian::date(1970, 1, 1));
    thread_local int64_t cachedSecond = -1;
    thread_local boost::posix_time::time_duration offset;
    const int64_t second = utcMicroseconds_ / 1000000;
    if (second != cachedSecond) {
        const ptime utcSecond = epoch + boost::posix_time::seconds(static_cast<long>(second));
        offset = boost::date_time::c_local_adjustor<ptime>::utc_to_local(utcSecond) - utcSecond;
        cachedSecond = second;
    }
    return epoch + boost::posix_time::microseconds(utcMicroseconds_) + offset;
}

void LogEntry::removeTrailingNewlines() { text_.erase(text_.find_last_not_of('\n') + 1); }

// ---------------------------------------------------------------- LogOutput

LogOutput::LogOutput(std::string name) : name_(std::move(name)) {}

LogOutput::~LogOutput() = default;

std::string LogOutput::persistentName() const { return std::string(); }

void LogOutput::print(std::ostream& os, const std::string& stamp, const std::string& text)
{
    os << stamp << text << '\n';
    os.flush();
}

LogOutputIf::~LogOutputIf() = default;

std::unique_ptr<LogOutputIf> LogOutputIf::factory(bool verbose)
{
    return std::make_unique<LogOutputImpl>(verbose);
}

// ---------------------------------------------------------------- LogOutputImpl

LogOutputImpl::LogOutputImpl(bool verbose) : verbose_(verbose), queue_("LogOutput")
{
    startupTime();
}

LogOutputImpl::~LogOutputImpl()
{
    verbose_ = false;
    activated_ = true;
    if (thread_) {
        int expected = running;
        if (state_.compare_exchange_strong(expected, stopRequested)) {
            queue_.push(nullptr);
            pollState([](int state) { return state == unbuffered; }, destructionPolls);
        }
        // The thread may still be inside an output: it must be gone before
        // the queue and the outputs are.
        thread_->join();
        thread_.reset();
    }
    queue_.stop();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (LogOutput* output : outputs_)
        delete output;
    outputs_.clear();
    cout_ = nullptr;
}

const std::string& LogOutputImpl::startupTime()
{
    static const std::string startTime = [] {
        std::string stamp;
        Log::makeTimeStamp(stamp);
        return stamp;
    }();
    return startTime;
}

LogOutputImpl* LogOutputImpl::ownThreadStage() { return logThreadStage; }

bool LogOutputImpl::install(LogOutput* output, bool start, const char* file, int line)
{
    bool duplicate = false;
    size_t index = 0;
    if (output) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        duplicate = std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end();
        if (!duplicate) {
            index = outputs_.size();
            outputs_.push_back(output);
        }
    }
    const bool activatedNow = start && this->start();
    if (verbose_ && output) {
        if (duplicate)
            logOwn(LogMask::trace, __LINE__,
                   "Log Adapter installation ignored (duplicate): " + output->name());
        else
            logOwn(LogMask::info, __LINE__,
                   "Log Adapter [" + std::to_string(index) + "," + output->name() +
                       "] installed to " + output->persistentName());
    }
    if (verbose_ && activatedNow)
        logOwn(LogMask::info, __LINE__, "Log Adapters activated");
    return true;
}

bool LogOutputImpl::uninstall(LogOutput* output, const char* file, int line)
{
    if (!output)
        return false;
    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = std::find(outputs_.begin(), outputs_.end(), output);
        found = it != outputs_.end();
        if (found)
            outputs_.erase(it);
    }
    if (verbose_) {
        if (found)
            logOwn(LogMask::info, __LINE__, "Log Adapter uninstalled: " + output->name());
        else
            logOwn(LogMask::trace, __LINE__,
                   "Log Adapter uninstallation failed: " + output->name());
    }
    return found;
}

bool LogOutputImpl::installCout(bool start, const char* file, int line)
{
    LogOutputCout* output = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (cout_)
            return true;
        cout_ = output = new LogOutputCout();
    }
    return install(output, start, file, line);
}

bool LogOutputImpl::uninstallCout(const char* file, int line)
{
    LogOutputCout* output = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!cout_)
            return true;
        output = cout_;
        cout_ = nullptr;
    }
    const bool removed = uninstall(output, file, line);
    delete output;
    return removed;
}

LogOutputCout* LogOutputImpl::getCout()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return cout_;
}

void LogOutputImpl::getAdapters(std::vector<Log::LogAdapterId>& list)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (LogOutput* output : outputs_)
        list.push_back(Log::LogAdapterId{output->name(), output->persistentName()});
}

void LogOutputImpl::push(const std::shared_ptr<LogEntry>& entry)
{
    // A line logged while a line is written (by an output, say) is only
    // queued; one logged while writing such a line is dropped, so that an
    // output that logs cannot feed itself without bound.
    if (entry)
        entry->removeTrailingNewlines();
    if (entry && entryBeingWritten) {
        if (entryBeingWritten->nested())
            return;
        entry->markNested();
        queue_.push(entry);
        return;
    }
    queue_.push(entry);
    if (!activated_)
        dropOldestWhileIdle();
    const int state = state_.load();
    if (state != loopEnded && state != unbuffered)
        return;
    if (!activated_) {
        state_ = unbuffered;
        return;
    }
    writeQueued();
    int expected = loopEnded;
    state_.compare_exchange_strong(expected, unbuffered);
}

// Until an output is activated nobody takes lines from the queue: without a
// bound, a process that never installs an output would keep every line.
void LogOutputImpl::dropOldestWhileIdle()
{
    while (!activated_ && queue_.perfdata().size() > maxQueueSize) {
        std::shared_ptr<LogEntry> oldest;
        if (!queue_.cleanup_pop(oldest))
            return;
        if (oldest)
            ++droppedWhileIdle_;
    }
}

// Written ahead of everything queued, so that the first line an output
// receives says what it did not receive.
void LogOutputImpl::reportIdleDrops()
{
    if (droppedWhileIdle_.load(std::memory_order_relaxed) == 0)
        return;
    const uint64_t dropped = droppedWhileIdle_.exchange(0);
    const std::shared_ptr<LogEntry> entry =
        makeOwnEntry(LogMask::info, __LINE__,
                     "Log queue dropped the oldest " + std::to_string(dropped) +
                         " lines logged before any output was activated; it keeps at most " +
                         std::to_string(maxQueueSize));
    if (entry)
        writeEntry(*entry);
}

void LogOutputImpl::writeQueued()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    reportIdleDrops();
    std::vector<std::shared_ptr<LogEntry>> written;
    std::shared_ptr<LogEntry> entry;
    while (queue_.cleanup_pop(entry)) {
        if (entry) {
            writeEntry(*entry);
            written.push_back(std::move(entry));
        }
    }
    LogEntry::recycle(written);
}

void LogOutputImpl::writeEntry(const LogEntry& entry)
{
    const std::string& text = entry.text();
    const boost::posix_time::ptime time = entry.localTime();
    const std::string stamp = LogUtil::makeStampString(time);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    WritingGuard guard(entry);
    // By index: an output may install or remove outputs from within print.
    for (size_t i = 0; i < outputs_.size(); ++i) {
        LogOutput* output = outputs_[i];
        if (output->filter() & entry.level())
            output->print(entry.level(), time, stamp, text);
    }
}

bool LogOutputImpl::start()
{
    bool wasActivated = false;
    if (!activated_.compare_exchange_strong(wasActivated, true))
        return false;
    int expected = idle;
    if (state_.compare_exchange_strong(expected, running)) {
        thread_ = std::make_unique<ZarvoBasicThread>("LogThread", boost::ref(*this));
        if (!thread_->joinable()) {
            // Without a log thread every line is written by the logging thread.
            state_ = unbuffered;
            writeQueued();
        }
        return true;
    }
    if (expected == unbuffered)
        return true;
    ZLOG_FATAL << "Bad initial state";
    logStackAndExit(__FILE__, __LINE__);
}

void LogOutputImpl::operator()(const std::string&)
{
    logThreadStage = this;
    reportIdleDrops();
    while (state_ == running) {
        // The statistics keep a copy of the size that is read without the
        // queue's lock; a clear leaves it as it was, so a large copy is
        // checked against the queue itself.
        uint64_t queued = queue_.perfdata().size();
        if (queued > maxQueueSize)
            queued = queue_.size();
        if (queued > maxQueueSize) {
            queue_.clear();
            logOwn(LogMask::info, __LINE__,
                   "Log queue cleared since it was larger than maximum allowed queue size " +
                       std::to_string(maxQueueSize) + " the size was " + std::to_string(queued));
            // The clear may have taken the wake-up of a stop request: look at
            // the state again before waiting for the next entry.
            continue;
        }
        step(queued);
    }
    LogEntry::recycle(written_);
    state_ = loopEnded;
    push(nullptr);
    logThreadStage = nullptr;
}

void LogOutputImpl::step(uint64_t queued)
{
    if (queued == 0) {
        LogEntry::recycle(written_);
        inBurst_ = inBurst_ && awaitEntryBriefly();
    } else {
        inBurst_ = true;
    }
    std::shared_ptr<LogEntry> entry;
    if (!queue_.pop(entry) || !entry)
        return;
    writeEntry(*entry);
    // Handed back in batches, so that the logging threads rarely meet the log
    // thread at the pool's lock.
    written_.push_back(std::move(entry));
    if (written_.size() >= recycleBatch)
        LogEntry::recycle(written_);
    updateWatermark(queued);
}

// Lines tend to come in bursts. Within a burst, looking for the next line a
// few more times before sleeping spares the logging threads the wake-up of
// the log thread; looking only every few microseconds lets the burst gather
// in the queue, so that the two sides do not trade the queue's memory line by
// line. Between sparse lines the looking would only burn the processor, so
// the thread looks only while the queue or the last look found a line.
bool LogOutputImpl::awaitEntryBriefly()
{
    // The statistics size is an atomic copy of the queue's length: polling it
    // takes no lock away from the pushing threads.
    for (int i = 0; i < briefWaitPolls; ++i) {
        if (queue_.perfdata().size() != 0)
            return true;
        pauseFor(briefWaitInterval);
    }
    return queue_.perfdata().size() != 0;
}

void LogOutputImpl::updateWatermark(uint64_t queued)
{
    const uint64_t max = max_;
    if (queued > max) {
        max_ = max + step_ * ((queued - max + step_) / step_);
        if (state_ == running && verbose_)
            logOwn(LogMask::info, __LINE__, "Log Queue Size is: " + std::to_string(queued));
    } else if (queued + 2 * step_ - 1 <= max) {
        max_ = max - step_;
    }
}

void LogOutputImpl::useUnbufferedLog()
{
    int expected = idle;
    if (state_.compare_exchange_strong(expected, unbuffered)) {
        logOwn(LogMask::info, __LINE__, "Unbuffered logging enforced");
        return;
    }
    if (expected != running || !state_.compare_exchange_strong(expected, stopRequested))
        return;
    if (ownThreadStage() == this) {
        // Called by an output on the log thread: the loop ends after this step.
        logOwn(LogMask::info, __LINE__, "Unbuffered logging enforced");
        return;
    }
    queue_.push(nullptr);
    pollState([](int state) { return state > stopRequested; }, unbufferedPolls);
    push(nullptr);
    logOwn(LogMask::info, __LINE__, "Unbuffered logging enforced");
    // Once the loop has ended the thread only leaves; joining it here means
    // no log thread is left behind when a fatal line ends the process.
    if (pollState([](int state) { return state == unbuffered; }, unbufferedPolls) && thread_)
        thread_->join();
}

bool LogOutputImpl::pollState(const std::function<bool(int)>& reached, int polls)
{
    for (int i = 0; i < polls; ++i) {
        if (reached(state_))
            return true;
        std::this_thread::sleep_for(pollInterval);
    }
    return reached(state_);
}

void LogOutputImpl::logOwn(LogMask::log_t level, int line, const std::string& text)
{
    if (std::shared_ptr<LogEntry> entry = makeOwnEntry(level, line, text))
        push(entry);
}

std::shared_ptr<LogEntry> LogOutputImpl::makeOwnEntry(LogMask::log_t level, int line,
                                                      const std::string& text)
{
    LogMask* records = LogImplSingleton::activeRecords_.load(std::memory_order_acquire);
    if (!records || !records[Log::LOG].has(level))
        return nullptr;
    std::shared_ptr<LogEntry> entry = Log::makeEntry(__FILE__, line, level, records[Log::LOG]);
    entry->text() += text;
    return entry;
}

// ---------------------------------------------------------------- outputs

LogOutputCout::LogOutputCout() : LogOutput("std::cout"), os_(std::cout) {}

void LogOutputCout::print(LogMask::log_t, const boost::posix_time::ptime&,
                          const std::string& stamp, const std::string& text)
{
    LogOutput::print(os_, stamp, text);
}

LogOutputCallback::LogOutputCallback(std::string name, Function function)
    : LogOutput(std::move(name)), function_(function)
{
}

void LogOutputCallback::print(LogMask::log_t, const boost::posix_time::ptime&,
                              const std::string& stamp, const std::string& text)
{
    const std::string line = stamp + text;
    function_(line.c_str(), line.size());
}

} // namespace zarvo
