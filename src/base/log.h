// Logging: modules, levels, per-file handles and the statement macros.
//
// Every source file that logs declares its module once, at global scope:
//     ZARVO_LOG_MODULE(CONFIG);
// and then writes statements such as
//     ZLOG_INFO << "read " << n << " lines";
// A statement whose level is off costs two relaxed loads and a branch: the
// mask records live in static storage that outlives every logging core, so
// the disabled path never touches the core's reference count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace zarvo {

class LogEntry;
class LogImpl;
class LogOutput;
class LogOutputCout;
class LogOutputIf;

// One module's record: its name and its mask of level bits.
struct LogMask
{
    typedef uint32_t log_t;
    static constexpr log_t none = 0, fatal = 0x1, error = 0x2, warn = 0x4, info = 0x8, debug = 0x10,
                       trace = 0x20, log = 0x40, admin = 0x100, advrb = 0x200, aderr = 0x400,
                       thrd = 0x800, state = 0x1000, queue = 0x2000, verb1 = 0x4000,
                       verb2 = 0x8000, user1 = 0x10000, user2 = 0x20000, user3 = 0x40000,
                       user4 = 0x80000, trffc = 0x100000, forcd = 0x200000, all = 0xFFFFFFFF;

    // The level's name; "none" for 0 and "????" for a value outside the table.
    static const char* name(log_t level);

    bool has(log_t level) const { return (mask_.load(std::memory_order_relaxed) & level) != 0; }

    const char* name_;
    std::atomic<log_t> mask_{0};
};

class Log
{
public:
    enum module_t {
        CONFIG, LOG, DEFAULT, MEMORY, STUN, UDT, ACL, APP_TEST, CRYPTO, FACADE, FRAMING, STREAM,
        TRANSCEIVE, PROTOCOL, PIGGYBACK, MICROPROTO, DISCOVERY, SFTP, AUTOMATA, AUTOMATLST,
        MESSAGE, TIMER, FALLBACK, GATEWAY, TUNNEL, INSTALLER, IEPLUGIN, BROWSER, CONNECTION, APP,
        PERF, API
    };
    static constexpr int moduleCount = 32;

    // Describes one installed output.
    struct LogAdapterId
    {
        std::string name;
        std::string persistentName;
    };

    // Starts a line of `level` for the module of `record`; a null record starts nothing.
    Log(const char* file, int line, LogMask::log_t level, const LogMask* record);
    // Starts a line of level all without a header.
    Log();
    // Hands the line to the output stage.
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    std::ostream& getEntry() { return stream_; }
    void discard();

    // Time stamp plus padded header.
    static size_t widthFixed() { return 95; }

    // A new entry carrying the header of a statement at file:line.
    static std::shared_ptr<LogEntry> makeEntry(const char* file, int line, LogMask::log_t level,
                                               const LogMask& record);

    static void enableString(const std::string& text, const char* file, int line);
    static void disableString(const std::string& text, const char* file, int line);
    static void enableString2(const std::string& moduleText, const std::string& levelText,
                              const char* file, int line);
    static void disableString2(const std::string& moduleText, const std::string& levelText,
                               const char* file, int line);
    static bool enableEnum(module_t module, LogMask::log_t level, const char* file, int line);
    static bool disableEnum(module_t module, LogMask::log_t level, const char* file, int line);
    static bool enabled(module_t module, LogMask::log_t level);
    static bool convert(const std::string& text, LogMask::log_t* level);
    static LogMask::log_t convert(const std::string& text, LogMask::log_t defaultLevel);
    static void dumpMasks();
    static void getAdapters(std::vector<LogAdapterId>& list);
    // The time stamp of the current local time.
    static void makeTimeStamp(std::string& stamp);

    // Appends to a string, so that a line is built in its entry's own text.
    class AppendBuffer : public std::streambuf
    {
    public:
        explicit AppendBuffer(std::string* target) : target_(target) {}

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* text, std::streamsize count) override;
        // Answers tellp: the length of the string.
        pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                         std::ios_base::openmode which) override;

    private:
        std::string* target_;
    };

private:
    static void applyString(const std::string& text, bool on, const char* file, int line);
    static void applyString2(const std::string& moduleText, const std::string& levelText, bool on,
                             const char* file, int line);
    static void writeHeader(std::ostream& os, const char* file, int line, LogMask::log_t level,
                            const LogMask& record);
    static std::string* textOf(const std::shared_ptr<LogEntry>& entry);

    std::shared_ptr<LogEntry> entry_;
    AppendBuffer buffer_;
    // Without an entry the stream has no buffer and ignores what it is given.
    std::ostream stream_;
};

// The process-wide logging core: the mask rules and the output stage.
class LogImpl
{
public:
    LogImpl();
    ~LogImpl();
    LogImpl(const LogImpl&) = delete;
    LogImpl& operator=(const LogImpl&) = delete;

    // Switch a level on or off in one record; true when the level was set before.
    bool enable(LogMask* record, LogMask::log_t level, const char* file, int line, bool announce);
    bool disable(LogMask* record, LogMask::log_t level, const char* file, int line, bool announce);
    // The first record selected by the texts, with the level, or null. `end` is
    // one past the last selected record.
    LogMask* find(const std::string& moduleText, const std::string& levelText,
                  LogMask::log_t* level, LogMask** end);
    void logChange(const char* name, LogMask::log_t level, bool enabled, const char* file, int line);

    LogMask* records();
    LogOutputIf& output() { return *output_; }
    std::mutex& mutex() { return mutex_; }

private:
    bool change(LogMask* record, LogMask::log_t level, bool on, const char* file, int line,
                bool announce);

    std::mutex mutex_;
    std::unique_ptr<LogOutputIf> output_;
};

// Holds the current core and counts the live handles.
class LogImplSingleton
{
public:
    static std::atomic<LogImplSingleton*> logImplSingletonPtr_;

    // The mask records while a core exists, else null. Read by every statement.
    static std::atomic<LogMask*> activeRecords_;

    // A temporary shared reference to the current core; empty while stopped.
    static std::shared_ptr<LogImpl> core();

    static void addHandle();
    static void removeHandle();
    void start();
    void stop();

private:
    LogImplSingleton();

    std::shared_ptr<LogImpl> core_;
    unsigned handles_ = 0;
};

// The per-source-file handle through which a file reaches its module's record.
class LogHandle
{
public:
    LogHandle(const char* file, int line, Log::module_t module);
    ~LogHandle();
    LogHandle(const LogHandle&) = delete;
    LogHandle& operator=(const LogHandle&) = delete;

    // The record of the handle's module, or null while logging is stopped.
    LogMask* handle() const
    {
        LogMask* records = LogImplSingleton::activeRecords_.load(std::memory_order_acquire);
        return records ? records + module_ : nullptr;
    }
    // The record when its mask holds any bit of `level`, else null.
    LogMask* enabledRecord(LogMask::log_t level) const
    {
        LogMask* record = handle();
        return record && record->has(level) ? record : nullptr;
    }

    bool enable(LogMask::log_t level, const char* file, int line);
    bool disable(LogMask::log_t level, const char* file, int line);
    void setModule(Log::module_t module) { module_ = module; }
    Log::module_t module() const { return module_; }

    // Forward to the output stage of the current core; false (null) while
    // logging is stopped. Callable on any handle or on the class.
    static bool install(LogOutput* output, bool start, const char* file, int line);
    static bool uninstall(LogOutput* output, const char* file, int line);
    static bool installCout(bool start, const char* file, int line);
    static bool uninstallCout(const char* file, int line);
    static void useUnbufferedLog();
    static LogOutputCout* getCout();

    static void start();
    static void stop();

private:
    friend class LogRegister;

    Log::module_t module_;
    const char* file_;
    int line_;
};

// Gives a file's handle its module, file and line.
class LogRegister
{
public:
    LogRegister(LogHandle& handle, const char* file, int line, Log::module_t module);
};

// A saved copy of all masks.
class LogSetting
{
public:
    explicit LogSetting(bool restoreOnDestruction);
    ~LogSetting();
    LogSetting(const LogSetting&) = delete;
    LogSetting& operator=(const LogSetting&) = delete;

    void restore();

private:
    LogMask::log_t masks_[Log::moduleCount] = {};
    bool saved_ = false;
    bool restoreOnDestruction_;
};

// Byte-wise case conversion in the C locale.
std::string to_uppercase(std::string text);
std::string to_lowercase(std::string text);
// The part of `path` after its last '/' or '\'.
const char* nameOnly(const char* path);
// Names the calling OS thread; does nothing on this platform.
void setThreadName(const char* name, int id);

} // namespace zarvo

// The file's module handle. In a unity build several source files share one
// translation unit, so each file's handle takes the build's per-file id.
#define ZARVO_LOG_JOIN_EXPANDED(A, B) A##B
#define ZARVO_LOG_JOIN(A, B) ZARVO_LOG_JOIN_EXPANDED(A, B)
#ifdef ZARVO_UNITY_ID
#define ZARVO_LOG_HANDLE ZARVO_LOG_JOIN(zarvo_log_handle_, ZARVO_UNITY_ID)
#define ZARVO_LOG_REGISTER ZARVO_LOG_JOIN(zarvo_log_register_, ZARVO_UNITY_ID)
#else
#define ZARVO_LOG_HANDLE zarvo_log_handle
#define ZARVO_LOG_REGISTER zarvo_log_register
#endif

#define ZARVO_LOG_MODULE(MODULE)                                                                  \
    static ::zarvo::LogHandle ZARVO_LOG_HANDLE(nullptr, 0, ::zarvo::Log::DEFAULT);                \
    static ::zarvo::LogRegister ZARVO_LOG_REGISTER(ZARVO_LOG_HANDLE, __FILE__, __LINE__,          \
                                                   ::zarvo::Log::MODULE)

// The statement object is built only when the module's mask holds the level.
// A loop that runs at most once, not an if/else, so that a caller's
// `if (x) ZLOG_INFO << ...; else ...` binds its else as written.
#define ZLOG_AT(LEVEL) ZLOG_VIA(ZARVO_LOG_HANDLE, LEVEL)

// A file whose few lines belong to a second module declares a handle for it
// and logs them through that handle.
#define ZARVO_LOG_EXTRA_MODULE(HANDLE, MODULE)                                                    \
    static ::zarvo::LogHandle HANDLE(__FILE__, __LINE__, ::zarvo::Log::MODULE)
#define ZLOG_VIA(HANDLE, LEVEL)                                                                   \
    for (::zarvo::LogMask* zarvo_log_record_ = (HANDLE).enabledRecord(LEVEL);                     \
         zarvo_log_record_; zarvo_log_record_ = nullptr)                                          \
        ::zarvo::Log(__FILE__, __LINE__, (LEVEL), zarvo_log_record_).getEntry()

#define ZLOG_FATAL ZLOG_AT(::zarvo::LogMask::fatal)
#define ZLOG_ERROR ZLOG_AT(::zarvo::LogMask::error)
#define ZLOG_WARN ZLOG_AT(::zarvo::LogMask::warn)
#define ZLOG_INFO ZLOG_AT(::zarvo::LogMask::info)
#define ZLOG_DEBUG ZLOG_AT(::zarvo::LogMask::debug)
#define ZLOG_TRACE ZLOG_AT(::zarvo::LogMask::trace)
