/*
 * Turns the current call stack into readable text, logs it, and formats the time stamps of log
 * lines. logStack collects the dump in a string stream through logStackRaw, which captures the
 * frames and passes each symbol line to linuxLineLogRaw for demangling; the finished text then
 * goes out as one log entry. The backtrace and demangling functions are looked up at run time and
 * shared through stackTools(), so a process without them gets an error line or raw symbol lines.
 * The stamp functions are independent of the stack code.
 */
#include "base/logstack.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/log.h"

namespace zarvo {

namespace {

typedef int (*BacktraceFn)(void**, int);
typedef char** (*BacktraceSymbolsFn)(void* const*, int);
typedef char* (*DemangleFn)(const char*, char*, size_t*, int*);

// Also the size of the frame array on the stack; a deeper stack loses its outermost frames.
const int maxCapturedFrames = 80;
// Stands for "no limit": it only has to exceed maxCapturedFrames, as the loop also ends at the
// captured count.
const int allFrames = 999;
const std::string rule(73, '=');

// Process-wide values, each set once on first use.
struct StackTools
{
    // Nonzero appends the library to each frame line. LOGSTACK_LIBNAME=0 turns that off, and so
    // does text that is not a number, since atoi gives 0 for it.
    int libName = 1;
    BacktraceFn backtrace = nullptr;
    BacktraceSymbolsFn backtraceSymbols = nullptr;
    DemangleFn demangle = nullptr;
};

const StackTools& stackTools()
{
    static const StackTools tools = [] {
        StackTools found;
        if (const char* value = std::getenv("LOGSTACK_LIBNAME"))
            found.libName = std::atoi(value);
        // dlsym gives null for a function that no loaded object provides, so users of these
        // pointers test them first.
        found.backtrace = reinterpret_cast<BacktraceFn>(dlsym(RTLD_DEFAULT, "backtrace"));
        found.backtraceSymbols =
            reinterpret_cast<BacktraceSymbolsFn>(dlsym(RTLD_DEFAULT, "backtrace_symbols"));
        found.demangle = reinterpret_cast<DemangleFn>(dlsym(RTLD_DEFAULT, "__cxa_demangle"));
        return found;
    }();
    return tools;
}

// Needs a non-null demangle pointer, which linuxLineLogRaw checks before calling. A name that
// cannot be demangled, such as a plain C function's, comes back unchanged.
std::string demangled(const std::string& symbol)
{
    DemangleFn demangle = stackTools().demangle;
    int status = 0;
    // With a null buffer the demangler allocates the result with malloc, hence the free below.
    char* name = demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (!name)
        return symbol;
    std::string result = status == 0 ? std::string(name) : symbol;
    std::free(name);
    return result;
}

} // namespace

// Not inlined, so that the frames to skip are this function and logStack.
__attribute__((noinline)) void logStackRaw(std::ostream& os, int count, int skip,
                                           const char* prefix)
{
    const char* lead = prefix ? prefix : "";
    const StackTools& tools = stackTools();
    if (!tools.backtrace || !tools.backtraceSymbols) {
        os << lead << "Error finding backtrace\n";
        return;
    }
    void* frames[maxCapturedFrames];
    const int captured = tools.backtrace(frames, maxCapturedFrames);
    char** symbols = captured > 0 ? tools.backtraceSymbols(frames, captured) : nullptr;
    if (!symbols) {
        os << lead << "Error tracing stack\n";
        return;
    }
    // Frames of the capturing machinery (a sanitizer's interceptor, say) may
    // come first: count the skipped frames from this function's caller on.
    const void* caller = __builtin_return_address(0);
    // Used as it stands when the caller's address is not found. Without extra frames the caller is
    // at index 1, and skip 2 gives 1 + 2 - 1 = 2, the same start; with two extra frames it is at 3
    // and the start moves to 4.
    int first = skip;
    for (int i = 0; i < captured; ++i) {
        if (frames[i] == caller) {
            first = i + skip - 1;
            break;
        }
    }
    const int limit = count < 0 ? allFrames : count;
    for (int i = first, shown = 0; i < captured && shown < limit; ++i, ++shown) {
        os << lead;
        linuxLineLogRaw(os, symbols[i], tools.libName);
    }
    // The strings live in the same allocation as the pointer array, so this one free releases them
    // all.
    std::free(symbols);
}

void linuxLineLogRaw(std::ostream& os, const char* symbolLine, int libName)
{
    const std::string text(symbolLine);
    // Each search starts from the previous hit and passes npos on, so testing `close` alone covers
    // all three. For "libx.so(_Z3foov+0x1f) [0x10]" the pieces are "libx.so", "_Z3foov" and
    // "0x1f", written as "foo() + 31 (libx.so)". An empty symbol, as in "libx.so(+0x1f)", leaves
    // the line unchanged.
    const size_t open = text.find('(');
    const size_t plus = open == std::string::npos ? open : text.find('+', open);
    const size_t close = plus == std::string::npos ? plus : text.find(')', plus);
    if (!stackTools().demangle || close == std::string::npos || plus == open + 1) {
        os << text << '\n';
        return;
    }
    const std::string offsetText = text.substr(plus + 1, close - plus - 1);
    char* end = nullptr;
    const unsigned long long offset = std::strtoull(offsetText.c_str(), &end, 16);
    // An empty text also leaves `end` at a terminator, so it needs its own test.
    if (offsetText.empty() || *end != '\0') {
        os << text << '\n';
        return;
    }
    os << demangled(text.substr(open + 1, plus - open - 1)) << " + " << offset;
    if (libName != 0)
        os << " (" << text.substr(0, open) << ")";
    os << '\n';
}

__attribute__((noinline)) int logStack(int count, const char* file, int line, const char* header,
                                       const char* prefix)
{
    std::ostringstream dump;
    dump << rule << '\n';
    logStackRaw(dump, count, 2, prefix);
    dump << rule << '\n';
    // Without active records the dump is discarded and the result is still 0.
    LogMask* records = LogImplSingleton::activeRecords_.load(std::memory_order_acquire);
    if (records)
        Log(file, line, LogMask::forcd, &records[Log::LOG]).getEntry()
            << (header ? header : "STACK DUMP") << '\n'
            << dump.str();
    return 0;
}

void logStackAndExit(const char* file, int line)
{
    logStack(-1, file, line);
    // _exit flushes neither the C++ streams nor the C ones, so buffered output would be lost
    // without these calls.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(1);
}

std::string LogUtil::makeStampString(const boost::posix_time::ptime& time)
{
    // Special values such as not_a_date_time have no calendar fields to format.
    if (time.is_special())
        return boost::posix_time::to_simple_string(time);
    const boost::gregorian::date date = time.date();
    const boost::posix_time::time_duration clock = time.time_of_day();
    const long milliseconds = static_cast<long>(
        clock.fractional_seconds() * 1000 / boost::posix_time::time_duration::ticks_per_second());
    // Formatted by hand: this runs once per line and output.
    std::string stamp = "YYMMDD-HH:MM:SS.mmm";
    // Fills digits from the right and pads with zeros, so 7 in two digits gives "07". The
    // separators come from the template, so each position must match its layout.
    auto put = [&stamp](size_t at, long value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            stamp[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, date.year() % 100, 2);
    put(2, date.month(), 2);
    put(4, date.day(), 2);
    put(7, clock.hours(), 2);
    put(10, clock.minutes(), 2);
    put(13, clock.seconds(), 2);
    put(16, milliseconds, 3);
    return stamp;
}

void Log::makeTimeStamp(std::string& stamp)
{
    stamp = LogUtil::makeStampString(boost::posix_time::microsec_clock::local_time());
}

} // namespace zarvo
