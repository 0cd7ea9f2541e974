/*
 * Turns log statements into entries with a header and passes them to an output stage, subject to a
 * level mask per module. A statement reads its mask through an atomic pointer, collects its text
 * in a temporary Log object, and the destructor of that object pushes the entry. The core with its
 * output belongs to a holder that counts handles: the first handle creates it and the last one
 * stops it. Mask changes run one at a time under the core's mutex, while statements read the masks
 * without a lock. Without a running core, statements and settings have no effect, so a handle must
 * exist first.
 */
#include "base/log.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iomanip>
#include <iterator>

#include "base/logoutput.h"

namespace zarvo {

namespace {

// Bits 0 to 6 hold the basic levels, from fatal (most severe) to log.
const LogMask::log_t basicLevelBits = 0x7F;
// The column where the text of a line starts. Longer headers are not cut.
const size_t headerWidth = 76;

// The mask records outlive every core, so that a statement only needs to know
// whether a core exists; each new core sets their masks to the defaults.
LogMask moduleRecords[Log::moduleCount] = {
    {"CONFIG"},     {"LOG"},       {"DEFAULT"},   {"MEMORY"},     {"STUN"},       {"UDT"},
    {"ACL"},        {"APP_TEST"},  {"CRYPTO"},    {"FACADE"},     {"FRAMING"},    {"STREAM"},
    {"TRANSCEIVE"}, {"PROTOCOL"},  {"PIGGYBACK"}, {"MICROPROTO"}, {"DISCOVERY"},  {"SFTP"},
    {"AUTOMATA"},   {"AUTOMATLST"}, {"MESSAGE"},  {"TIMER"},      {"FALLBACK"},   {"GATEWAY"},
    {"TUNNEL"},     {"INSTALLER"}, {"IEPLUGIN"},  {"BROWSER"},    {"CONNECTION"}, {"APP"},
    {"PERF"},       {"API"},
};

// '!', '-' or '~' in front of a level switches the meaning of the text.
bool isInversion(char c) { return c == '!' || c == '-' || c == '~'; }

// Modules up to LOG start with 0x10F, the others with 0x107. The difference is bit 3, info, which
// lets the info lines about mask changes, written to module LOG, appear by default.
LogMask::log_t defaultMask(int module) { return module <= Log::LOG ? 0x10F : 0x107; }

// One table serves both directions: LogMask::name() looks up the text of a level, Log::convert()
// the level of a text.
struct LevelName
{
    LogMask::log_t level;
    const char* name;
    // False for names that can be printed but that convert() refuses as input.
    bool acceptedInText;
};

const LevelName levelNames[] = {
    {LogMask::none, "none", false},   {LogMask::fatal, "fatal", true},
    {LogMask::error, "error", true},  {LogMask::warn, "warn", true},
    {LogMask::info, "info", true},    {LogMask::debug, "debug", true},
    {LogMask::trace, "trace", true},  {LogMask::log, "log", true},
    {LogMask::admin, "admin", true},  {LogMask::advrb, "advrb", true},
    {LogMask::aderr, "aderr", true},  {LogMask::thrd, "thrd", true},
    {LogMask::state, "state", true},  {LogMask::queue, "queue", true},
    {LogMask::verb1, "verb1", true},  {LogMask::verb2, "verb2", true},
    {LogMask::user1, "user1", true},  {LogMask::user2, "user2", true},
    {LogMask::user3, "user3", true},  {LogMask::user4, "user4", true},
    {LogMask::trffc, "trffc", true},  {LogMask::forcd, "forcd", false},
    {LogMask::all, "all", true},
};

bool isBasicLevel(LogMask::log_t level)
{
    // level & (level - 1) clears the lowest set bit, so the result is zero for a single bit: 0x08
    // & 0x07 is 0, but 0x0C & 0x0B is 0x08. Zero would pass the other two tests and is excluded
    // first.
    return level != 0 && (level & basicLevelBits) == level && (level & (level - 1)) == 0;
}

// The low bits that switching a basic level on leaves: the level, everything
// more severe and, from trace on, thrd.
LogMask::log_t basicLevelOnPattern(LogMask::log_t level)
{
    // For info, 0x08 | 0x07 gives 0x0F: info, warn, error and fatal.
    LogMask::log_t pattern = level | (level - 1);
    if (level >= LogMask::trace)
        pattern |= LogMask::thrd;
    return pattern;
}

// Guards the handle count together with the creation and retirement of the holder. Readers of the
// holder pointer do not take it.
std::mutex holderMutex;

// Lines of the logging code itself go to module LOG.
void logOwnLine(LogMask::log_t level, const char* file, int line, const std::string& text)
{
    // Must not take the core's mutex: change() gets here through logChange() while holding it. The
    // acquire pairs with the release store in start().
    LogMask* records = LogImplSingleton::activeRecords_.load(std::memory_order_acquire);
    if (!records || !records[Log::LOG].has(level))
        return;
    Log(file, line, level, &records[Log::LOG]).getEntry() << text;
}

} // namespace

// ---------------------------------------------------------------- LogMask

const char* LogMask::name(log_t level)
{
    for (const LevelName& entry : levelNames)
        if (entry.level == level)
            return entry.name;
    // Reached for combinations of bits that have no entry of their own.
    return "????";
}

// ---------------------------------------------------------------- Log

Log::Log(const char* file, int line, LogMask::log_t level, const LogMask* record)
    : entry_(record ? LogEntry::make(level) : nullptr), buffer_(textOf(entry_)),
      stream_(entry_ ? &buffer_ : nullptr)
{
    // Here entry_ is null and the stream has no buffer, so whatever the statement inserts is
    // dropped and the destructor pushes nothing.
    if (!record)
        return;
    writeHeader(stream_, file, line, level, *record);
    if (level != LogMask::fatal)
        return;
    // Fatal lines always reach standard output.
    if (LogOutputImpl* stage = LogOutputImpl::ownThreadStage()) {
        stage->installCout(true, file, line);
        return;
    }
    // The shared pointer keeps the core alive during the call even if another thread stops logging
    // meanwhile.
    if (std::shared_ptr<LogImpl> core = LogImplSingleton::core())
        core->output().installCout(true, file, line);
}

// An entry without header that is not tested against a mask. Its level is the whole set, not equal
// to fatal, so the destructor gives it no fatal treatment.
Log::Log()
    : entry_(LogEntry::make(LogMask::all)), buffer_(textOf(entry_)), stream_(&buffer_)
{
}

Log::~Log()
{
    // Null after discard() or when there was no record.
    if (!entry_)
        return;
    const bool fatal = entry_->level() == LogMask::fatal;
    // The log thread's own lines go straight to its stage: it must never hold
    // the last reference to the core that owns it.
    if (LogOutputImpl* stage = LogOutputImpl::ownThreadStage()) {
        stage->push(entry_);
        // Written before the destructor returns, instead of staying queued until this thread gets
        // back to its work.
        if (fatal)
            stage->writeQueued();
        return;
    }
    std::shared_ptr<LogImpl> core = LogImplSingleton::core();
    // Logging was stopped after the statement began; its line is lost.
    if (!core)
        return;
    // Comes before the push, so that the fatal entry already meets the unbuffered mode.
    if (fatal)
        core->output().useUnbufferedLog();
    core->output().push(entry_);
}

void Log::discard()
{
    // Without an entry the destructor has nothing to push. The buffer still points at the text of
    // the released entry, so the stream must be detached as well, or later insertions would write
    // into freed memory.
    entry_.reset();
    stream_.rdbuf(nullptr);
}

std::string* Log::textOf(const std::shared_ptr<LogEntry>& entry)
{
    // The pointer leads into the entry and is valid only while the entry lives.
    return entry ? &entry->text() : nullptr;
}

std::shared_ptr<LogEntry> Log::makeEntry(const char* file, int line, LogMask::log_t level,
                                         const LogMask& record)
{
    // The entry gets its header but is returned instead of pushed. The stream and buffer are
    // local; the text stays in the entry.
    auto entry = LogEntry::make(level);
    AppendBuffer buffer(&entry->text());
    std::ostream os(&buffer);
    writeHeader(os, file, line, level, record);
    return entry;
}

void Log::writeHeader(std::ostream& os, const char* file, int line, LogMask::log_t level,
                      const LogMask& record)
{
    // The module name is filled with underscores on the left, the level on the right: DEFAULT and
    // warn give "[___DEFAULT,warn_] ". Alignment and fill character persist in a stream, so both
    // are set back before the file name; otherwise they would affect the text that the caller
    // inserts next.
    os << " {" << std::setfill('0') << std::setw(16)
       << reinterpret_cast<const void*>(pthread_self()) << "} [" << std::setfill('_')
       << std::setw(10) << record.name_ << "," << std::left << std::setw(5)
       << LogMask::name(level) << "] " << std::right << std::setfill(' ') << nameOnly(file)
       << "(" << line << "): ";
    // No static string of spaces: detached threads may still log while
    // static objects are destroyed at exit.
    const std::streamoff length = os.tellp();
    // The position comes from AppendBuffer::seekoff(), which reports the text size; a failed
    // stream gives -1. A header of 60 characters gets 16 blanks, one of 80 gets none.
    if (length >= 0 && length < static_cast<std::streamoff>(headerWidth))
        std::fill_n(std::ostreambuf_iterator<char>(os), static_cast<std::streamoff>(headerWidth) - length, ' ');
}

Log::AppendBuffer::int_type Log::AppendBuffer::overflow(int_type c)
{
    if (!traits_type::eq_int_type(c, traits_type::eof()))
        target_->push_back(traits_type::to_char_type(c));
    // Returning eof would tell the stream that the write failed, so an eof argument is turned into
    // another value.
    return traits_type::not_eof(c);
}

Log::AppendBuffer::pos_type Log::AppendBuffer::seekoff(off_type offset,
                                                      std::ios_base::seekdir direction,
                                                      std::ios_base::openmode which)
{
    // Supports just the query that tellp() makes, which writeHeader() needs for its padding. Real
    // seeks fail with -1, since text can only be appended.
    if (offset != 0 || direction != std::ios_base::cur || !(which & std::ios_base::out))
        return pos_type(off_type(-1));
    return pos_type(static_cast<off_type>(target_->size()));
}

std::streamsize Log::AppendBuffer::xsputn(const char* text, std::streamsize count)
{
    target_->append(text, static_cast<size_t>(count));
    return count;
}

void Log::enableString(const std::string& text, const char* file, int line)
{
    applyString(text, true, file, line);
}

void Log::disableString(const std::string& text, const char* file, int line)
{
    applyString(text, false, file, line);
}

void Log::applyString(const std::string& text, bool on, const char* file, int line)
{
    // The order of this list decides, not the position in the text: the first listed character
    // that occurs anywhere splits it. "app_test.debug" splits at the dot, but "app_test-debug"
    // splits at the underscore, giving module "app" and the unknown level "test-debug".
    static const char separators[] = "./_-+|&";
    size_t separator = std::string::npos;
    for (const char* c = separators; *c && separator == std::string::npos; ++c)
        separator = text.find(*c);
    // With no separator this wraps around to 0, which does no harm because the next line tests the
    // separator first.
    size_t levelStart = separator + 1;
    bool valid = separator != std::string::npos && levelStart < text.size();
    if (valid && isInversion(text[levelStart])) {
        // "stun.!debug" makes enableString() switch debug off and disableString() switch it on.
        // The length is tested again below because "stun.!" has no level left.
        on = !on;
        ++levelStart;
        valid = levelStart < text.size();
    }
    if (!valid) {
        logOwnLine(LogMask::error, file, line, "Log enable parameter invalid: " + text);
        return;
    }
    applyString2(text.substr(0, separator), text.substr(levelStart), on, file, line);
}

void Log::enableString2(const std::string& moduleText, const std::string& levelText,
                        const char* file, int line)
{
    applyString2(moduleText, levelText, true, file, line);
}

void Log::disableString2(const std::string& moduleText, const std::string& levelText,
                         const char* file, int line)
{
    applyString2(moduleText, levelText, false, file, line);
}

void Log::applyString2(const std::string& moduleText, const std::string& levelText, bool on,
                       const char* file, int line)
{
    std::shared_ptr<LogImpl> core = LogImplSingleton::core();
    if (!core)
        return;
    LogMask::log_t level = 0;
    LogMask* end = nullptr;
    // Yields the range from first up to, but not including, end: one record for a module name, or
    // DEFAULT and everything after it for "*".
    LogMask* first = core->find(moduleText, levelText, &level, &end);
    if (!first) {
        logOwnLine(LogMask::error, file, line,
                   "Log enable parameters invalid: " + moduleText + " " + levelText);
        return;
    }
    // For "*" the separate announcements are suppressed and one common line follows the loop, even
    // if no mask changed.
    const bool allModules = moduleText == "*";
    for (LogMask* record = first; record != end; ++record) {
        if (on)
            core->enable(record, level, file, line, !allModules);
        else
            core->disable(record, level, file, line, !allModules);
    }
    if (allModules)
        core->logChange("*", level, on, file, line);
}

bool Log::enableEnum(module_t module, LogMask::log_t level, const char* file, int line)
{
    // The result tells whether the level was on before, not whether the call worked; it is also
    // false without a core. The module is used as an index unchecked, so it must lie below
    // moduleCount.
    std::shared_ptr<LogImpl> core = LogImplSingleton::core();
    return core && core->enable(core->records() + module, level, file, line, true);
}

bool Log::disableEnum(module_t module, LogMask::log_t level, const char* file, int line)
{
    std::shared_ptr<LogImpl> core = LogImplSingleton::core();
    return core && core->disable(core->records() + module, level, file, line, true);
}

bool Log::enabled(module_t module, LogMask::log_t level)
{
    // Reads the records directly and takes no reference to the core, which keeps the test cheap.
    // The records are static, so they stay valid if the core goes away in between.
    LogMask* records = LogImplSingleton::activeRecords_.load(std::memory_order_acquire);
    return records && records[module].has(level);
}

bool Log::convert(const std::string& text, LogMask::log_t* level)
{
    // Case is ignored and "warning" is accepted for warn. On failure *level keeps its value.
    const std::string name = to_lowercase(text);
    if (name == "warning") {
        *level = LogMask::warn;
        return true;
    }
    for (const LevelName& entry : levelNames) {
        if (entry.acceptedInText && name == entry.name) {
            *level = entry.level;
            return true;
        }
    }
    return false;
}

LogMask::log_t Log::convert(const std::string& text, LogMask::log_t defaultLevel)
{
    LogMask::log_t level = defaultLevel;
    return convert(text, &level) ? level : defaultLevel;
}

void Log::dumpMasks()
{
    LogMask* records = LogImplSingleton::activeRecords_.load(std::memory_order_acquire);
    if (!records || !records[DEFAULT].has(LogMask::info))
        return;
    for (int module = 0; module < moduleCount; ++module) {
        // A new Log for each module, pushed at the end of its statement, so std::hex does not
        // carry over to the next line.
        Log(__FILE__, __LINE__, LogMask::info, &records[DEFAULT]).getEntry()
            << std::setw(10) << records[module].name_ << " " << static_cast<void*>(&records[module])
            << " 0x" << std::hex << records[module].mask_.load(std::memory_order_relaxed);
    }
}

void Log::getAdapters(std::vector<LogAdapterId>& list)
{
    // Emptied first, so that without a core the caller gets an empty list rather than old entries.
    list.clear();
    if (std::shared_ptr<LogImpl> core = LogImplSingleton::core())
        core->output().getAdapters(list);
}

// ---------------------------------------------------------------- LogImpl

LogImpl::LogImpl() : output_(LogOutputIf::factory(true))
{
    // Level changes made under an earlier core are lost here: a stop followed by a start returns
    // to the defaults. The records are not yet published through activeRecords_ at this point.
    for (int module = 0; module < Log::moduleCount; ++module)
        moduleRecords[module].mask_.store(defaultMask(module), std::memory_order_relaxed);
}

LogImpl::~LogImpl() = default;

LogMask* LogImpl::records() { return moduleRecords; }

bool LogImpl::enable(LogMask* record, LogMask::log_t level, const char* file, int line,
                     bool announce)
{
    return change(record, level, true, file, line, announce);
}

bool LogImpl::disable(LogMask* record, LogMask::log_t level, const char* file, int line,
                      bool announce)
{
    return change(record, level, false, file, line, announce);
}

bool LogImpl::change(LogMask* record, LogMask::log_t level, bool on, const char* file, int line,
                     bool announce)
{
    // Keeps two changes from overwriting each other between load and store. Statements read the
    // mask without this lock.
    std::lock_guard<std::mutex> lock(mutex_);
    const LogMask::log_t old = record->mask_.load(std::memory_order_relaxed);
    // A basic level acts as a threshold that replaces the low seven bits; other levels switch just
    // their own bits. From 0x10F, debug on gives 0x11F, info off gives 0x107, and warn on also
    // gives 0x107, so enabling can remove levels. Likewise, switching debug off at 0x107 gives
    // 0x10F, because the more severe levels are set.
    LogMask::log_t mask;
    if (isBasicLevel(level))
        mask = (old & ~basicLevelBits) | (on ? basicLevelOnPattern(level) : level - 1);
    else
        mask = on ? old | level : old & ~level;
    if (mask != old) {
        record->mask_.store(mask, std::memory_order_relaxed);
        if (announce)
            logChange(record->name_, level, on, file, line);
    }
    // Taken from the old mask; for a combined level, one bit that was set is enough.
    return (old & level) != 0;
}

LogMask* LogImpl::find(const std::string& moduleText, const std::string& levelText,
                       LogMask::log_t* level, LogMask** end)
{
    if (!Log::convert(levelText, level))
        return nullptr;
    if (moduleText == "*") {
        *end = moduleRecords + Log::moduleCount;
        // Starts at DEFAULT, so "*" leaves the records before it, CONFIG and LOG, unchanged.
        return moduleRecords + Log::DEFAULT;
    }
    const std::string text = to_uppercase(moduleText);
    for (LogMask& record : moduleRecords) {
        // The text must begin with the record's name, so "STREAMING" finds STREAM while "STR"
        // finds nothing. The first match wins: APP_TEST has to stand before APP in the table, or
        // it could not be reached by name.
        if (text.compare(0, std::strlen(record.name_), record.name_) == 0) {
            *end = &record + 1;
            return &record;
        }
    }
    return nullptr;
}

void LogImpl::logChange(const char* name, LogMask::log_t level, bool enabled, const char* file,
                        int line)
{
    const std::string subject = name[0] == '*' ? "all modules" : std::string("module ") + name;
    if (isBasicLevel(level)) {
        // Switching a basic level off leaves the next more severe one as the threshold: debug,
        // 0x10, is reported as info, 0x08.
        const LogMask::log_t reported = enabled ? level : level >> 1;
        logOwnLine(LogMask::info, file, line,
                   "Log level in " + subject + " set to: " + LogMask::name(reported));
        return;
    }
    logOwnLine(LogMask::info, file, line,
               "Log in " + subject + (enabled ? " enabled for type: " : " disabled for type: ") +
                   LogMask::name(level));
}

// ---------------------------------------------------------------- LogImplSingleton

std::atomic<LogImplSingleton*> LogImplSingleton::logImplSingletonPtr_{nullptr};
// Null while no core runs, so that a statement can decide with a single load.
std::atomic<LogMask*> LogImplSingleton::activeRecords_{nullptr};

LogImplSingleton::LogImplSingleton() { start(); }

std::shared_ptr<LogImpl> LogImplSingleton::core()
{
    // The holder can be used without holderMutex because removeHandle() never frees it. The
    // returned reference keeps the core alive across a stop() on another thread.
    LogImplSingleton* holder = logImplSingletonPtr_;
    return holder ? std::atomic_load(&holder->core_) : std::shared_ptr<LogImpl>();
}

void LogImplSingleton::addHandle()
{
    // The count and the creation share one lock, so two first handles cannot create two holders.
    std::lock_guard<std::mutex> lock(holderMutex);
    if (!logImplSingletonPtr_)
        logImplSingletonPtr_ = new LogImplSingleton();
    ++logImplSingletonPtr_.load()->handles_;
}

void LogImplSingleton::removeHandle()
{
    std::lock_guard<std::mutex> lock(holderMutex);
    LogImplSingleton* holder = logImplSingletonPtr_;
    if (!holder || --holder->handles_ > 0)
        return;
    // A thread that has already read the pointer now finds an empty core. A later handle creates a
    // new holder, with the default masks.
    holder->stop();
    logImplSingletonPtr_ = nullptr;
    // The last handle goes at exit, when a detached thread may still be in
    // the middle of a statement that read the pointer: the emptied holder
    // stays allocated, and reachable, for the rest of the process.
    static std::vector<LogImplSingleton*>* const retired = new std::vector<LogImplSingleton*>();
    retired->push_back(holder);
}

void LogImplSingleton::start()
{
    // A repeated start keeps the running core with its masks and output.
    if (std::atomic_load(&core_))
        return;
    // The core is stored before the records are published, so that a statement that sees the
    // records also finds a core to push to.
    std::atomic_store(&core_, std::make_shared<LogImpl>());
    activeRecords_.store(moduleRecords, std::memory_order_release);
}

void LogImplSingleton::stop()
{
    // The reverse order of start(): new statements are turned away first, then the core is
    // released. Threads that still hold a reference finish their push, and the core is destroyed
    // with the last one.
    activeRecords_.store(nullptr, std::memory_order_release);
    std::atomic_store(&core_, std::shared_ptr<LogImpl>());
}

// ---------------------------------------------------------------- LogHandle

LogHandle::LogHandle(const char* file, int line, Log::module_t module)
    : module_(module), file_(file), line_(line)
{
    LogImplSingleton::addHandle();
}

LogHandle::~LogHandle() { LogImplSingleton::removeHandle(); }

bool LogHandle::enable(LogMask::log_t level, const char* file, int line)
{
    return Log::enableEnum(module_, level, file, line);
}

bool LogHandle::disable(LogMask::log_t level, const char* file, int line)
{
    return Log::disableEnum(module_, level, file, line);
}

bool LogHandle::install(LogOutput* output, bool start, const char* file, int line)
{
    std::shared_ptr<LogImpl> core = LogImplSingleton::core();
    return core && core->output().install(output, start, file, line);
}

bool LogHandle::uninstall(LogOutput* output, const char* file, int line)
{
    std::shared_ptr<LogImpl> core = LogImplSingleton::core();
    return core && core->output().uninstall(output, file, line);
}

bool LogHandle::installCout(bool start, const char* file, int line)
{
    std::shared_ptr<LogImpl> core = LogImplSingleton::core();
    return core && core->output().installCout(start, file, line);
}

bool LogHandle::uninstallCout(const char* file, int line)
{
    std::shared_ptr<LogImpl> core = LogImplSingleton::core();
    return core && core->output().uninstallCout(file, line);
}

void LogHandle::useUnbufferedLog()
{
    if (std::shared_ptr<LogImpl> core = LogImplSingleton::core())
        core->output().useUnbufferedLog();
}

LogOutputCout* LogHandle::getCout()
{
    std::shared_ptr<LogImpl> core = LogImplSingleton::core();
    // The local reference ends on return, so nothing here keeps the object behind the pointer
    // alive if logging stops.
    return core ? core->output().getCout() : nullptr;
}

void LogHandle::start()
{
    // Acts on the holder that all handles share, so the effect is not limited to this handle's
    // module.
    if (LogImplSingleton* holder = LogImplSingleton::logImplSingletonPtr_)
        holder->start();
}

void LogHandle::stop()
{
    // Stops logging for the other handles too. The handle count stays as it is, so start() can
    // create a new core afterwards.
    if (LogImplSingleton* holder = LogImplSingleton::logImplSingletonPtr_)
        holder->stop();
}

// ---------------------------------------------------------------- LogRegister

LogRegister::LogRegister(LogHandle& handle, const char* file, int line, Log::module_t module)
{
    // Changes an existing handle in place; the handle count is not affected.
    handle.file_ = file;
    handle.line_ = line;
    handle.setModule(module);
}

// ---------------------------------------------------------------- LogSetting

LogSetting::LogSetting(bool restoreOnDestruction) : restoreOnDestruction_(restoreOnDestruction)
{
    std::shared_ptr<LogImpl> core = LogImplSingleton::core();
    if (!core)
        return;
    {
        // Held over the whole loop, so that no change() falls between two records of the snapshot.
        std::lock_guard<std::mutex> lock(core->mutex());
        for (int module = 0; module < Log::moduleCount; ++module)
            masks_[module] = core->records()[module].mask_.load(std::memory_order_relaxed);
    }
    saved_ = true;
    logOwnLine(LogMask::info, __FILE__, __LINE__, "Complete Logmask saved");
}

LogSetting::~LogSetting()
{
    if (restoreOnDestruction_)
        restore();
}

void LogSetting::restore()
{
    // Nothing was saved if no core ran at construction, and the masks must not be overwritten
    // then.
    if (!saved_)
        return;
    // Keeps the destructor from restoring again and undoing changes made after an explicit
    // restore().
    restoreOnDestruction_ = false;
    if (std::shared_ptr<LogImpl> core = LogImplSingleton::core()) {
        // Writes the masks directly, without an announcement per module. They go to the core that
        // runs now, even if it was started after the snapshot.
        std::lock_guard<std::mutex> lock(core->mutex());
        for (int module = 0; module < Log::moduleCount; ++module)
            core->records()[module].mask_.store(masks_[module], std::memory_order_relaxed);
    }
    logOwnLine(LogMask::info, __FILE__, __LINE__, "Complete Logmask restored");
}

// ---------------------------------------------------------------- text helpers

std::string to_uppercase(std::string text)
{
    // The parameter is unsigned char because std::toupper() is undefined for negative values,
    // which a plain char above 0x7F can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string to_lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const char* nameOnly(const char* path)
{
    // A null path gives an empty name. Otherwise the result points into the argument, so it lives
    // no longer than that: "src/base/log.cpp" gives its tail "log.cpp", and a path ending in a
    // slash gives "".
    if (!path)
        return "";
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    return name;
}

// Both arguments are ignored; the thread keeps the name it has.
void setThreadName(const char*, int) {}

} // namespace zarvo
