// Bounds what the decode of one datagram can log. A hostile datagram can
// repeat one fault thousands of times (4-byte payload heads, 2-byte records);
// within a scope each decoder log statement writes its first line only, and
// the lines it would have written after that are counted and reported in one
// line at the same level when the scope ends. The scope lives on the decoding
// thread; a scope opened inside another one joins the outer one.
#pragma once

#include "base/log.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace zarvo {

class DecodeLogScope
{
public:
    DecodeLogScope();
    // Writes "<first line> (N more in this packet)" for every statement that repeated.
    ~DecodeLogScope();
    DecodeLogScope(const DecodeLogScope&) = delete;
    DecodeLogScope& operator=(const DecodeLogScope&) = delete;

    // One log statement in a decoder, identified by where it stands.
    struct Site
    {
        const LogHandle* handle;
        const char* file;
        int line;
        LogMask::log_t level;
    };

    // What a statement does with its line: outside a scope it writes it;
    // inside one it writes the site's first line and keeps its text, and
    // counts every later one instead of writing it.
    struct Admission
    {
        DecodeLogScope* scope = nullptr;
        size_t entry = 0;
        bool repeated = false;
    };
    static Admission admit(const Site& site);
    void keep(size_t entry, std::string text);

private:
    struct Entry
    {
        Site site;
        std::string text;
        size_t repeats;
    };

    void reportRepeats() const;

    static thread_local DecodeLogScope* current_;
    // False for a scope opened inside another one.
    bool outermost_;
    std::vector<Entry> entries_;
};

// One line of a decoder statement: built in its own text, written at once
// unless it repeats a line of the current scope.
class DecodeLogLine
{
public:
    DecodeLogLine(const LogHandle& handle, const char* file, int line, LogMask::log_t level,
                  LogMask* record);
    ~DecodeLogLine();
    DecodeLogLine(const DecodeLogLine&) = delete;
    DecodeLogLine& operator=(const DecodeLogLine&) = delete;

    std::ostream& stream() { return stream_; }

private:
    const char* file_;
    int line_;
    LogMask::log_t level_;
    LogMask* record_;
    DecodeLogScope::Admission admission_;
    std::string text_;
    Log::AppendBuffer buffer_{&text_};
    // Without a buffer (a repeated line) the stream ignores what it is given.
    std::ostream stream_{nullptr};
};

} // namespace zarvo

// A decoder's log statement: like ZLOG_AT, bounded by the current DecodeLogScope.
#define ZLOG_DECODE_AT(LEVEL)                                                                     \
    for (::zarvo::LogMask* zarvo_log_record_ = ZARVO_LOG_HANDLE.enabledRecord(LEVEL);             \
         zarvo_log_record_; zarvo_log_record_ = nullptr)                                          \
        ::zarvo::DecodeLogLine(ZARVO_LOG_HANDLE, __FILE__, __LINE__, (LEVEL), zarvo_log_record_)  \
            .stream()

#define ZLOG_DECODE_ERROR ZLOG_DECODE_AT(::zarvo::LogMask::error)
#define ZLOG_DECODE_WARN ZLOG_DECODE_AT(::zarvo::LogMask::warn)
#define ZLOG_DECODE_TRACE ZLOG_DECODE_AT(::zarvo::LogMask::trace)
