// Logging: modules, levels, per-file handles and the statement macros.
//
// Every source file that logs declares its module once, at global scope:
//     ZARVO_LOG_MODULE(CONFIG);
// and then writes statements such as
//     ZLOG_INFO << "read " << n << " lines";
// A statement costs one mask test when its level is off.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace zarvo {

struct LogMask
{
    typedef uint32_t log_t;
    static const log_t none = 0, fatal = 0x1, error = 0x2, warn = 0x4, info = 0x8, debug = 0x10,
                       trace = 0x20, log = 0x40, admin = 0x100, advrb = 0x200, aderr = 0x400,
                       thrd = 0x800, state = 0x1000, queue = 0x2000, verb1 = 0x4000,
                       verb2 = 0x8000, user1 = 0x10000, user2 = 0x20000, user3 = 0x40000,
                       user4 = 0x80000, trffc = 0x100000, forcd = 0x200000, all = 0xFFFFFFFF;

    const char* name_;
    log_t mask_;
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

    Log(const char* file, int line, LogMask::log_t level, LogMask* record);
    ~Log();
    std::ostream& getEntry() { return stream_; }

private:
    std::ostringstream stream_;
    const char* file_;
    int line_;
    LogMask::log_t level_;
    LogMask* record_;
};

class LogHandle
{
public:
    LogHandle(const char* file, int line, Log::module_t module);
    LogMask* handle() const;
    void setModule(Log::module_t module) { module_ = module; }

private:
    Log::module_t module_;
    const char* file_;
    int line_;
};

class LogRegister
{
public:
    LogRegister(LogHandle& handle, const char* file, int line, Log::module_t module);
};

} // namespace zarvo

#define ZARVO_LOG_MODULE(MODULE)                                                                  \
    static ::zarvo::LogHandle zarvo_log_handle(nullptr, 0, ::zarvo::Log::DEFAULT);                \
    static ::zarvo::LogRegister zarvo_log_register(zarvo_log_handle, __FILE__, __LINE__,          \
                                                   ::zarvo::Log::MODULE)

// The statement object is built only when the module's mask holds the level.
#define ZLOG_AT(LEVEL)                                                                            \
    if (::zarvo::LogMask* zarvo_log_record_ = zarvo_log_handle.handle();                          \
        !(zarvo_log_record_ && (zarvo_log_record_->mask_ & (LEVEL))))                             \
        ;                                                                                         \
    else                                                                                          \
        ::zarvo::Log(__FILE__, __LINE__, (LEVEL), zarvo_log_record_).getEntry()

#define ZLOG_FATAL ZLOG_AT(::zarvo::LogMask::fatal)
#define ZLOG_ERROR ZLOG_AT(::zarvo::LogMask::error)
#define ZLOG_WARN ZLOG_AT(::zarvo::LogMask::warn)
#define ZLOG_INFO ZLOG_AT(::zarvo::LogMask::info)
#define ZLOG_DEBUG ZLOG_AT(::zarvo::LogMask::debug)
#define ZLOG_TRACE ZLOG_AT(::zarvo::LogMask::trace)
