// Stack dumps into the log, and the time stamp in front of every log line.
#pragma once

#include <ostream>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace zarvo {

// Logs the call stack of the caller, framed by rules of "=", as one line of
// level forcd whatever the masks say. At most `count` frames (all when
// negative); `header` defaults to "STACK DUMP"; `prefix` goes in front of
// every frame line. Returns 0.
int logStack(int count, const char* file, int line, const char* header = nullptr,
             const char* prefix = nullptr);

// Ends the process after a fatal line: logs the stack, flushes standard output
// and standard error and calls _exit(1), so that no static destructor runs
// while other threads still use what it destroys.
[[noreturn]] void logStackAndExit(const char* file, int line);

// Writes the frames of the current stack after the first `skip` ones.
void logStackRaw(std::ostream& os, int count, int skip, const char* prefix);

// Writes one frame line from a symbol line of the form "lib(symbol+0xoff) [0xaddr]":
// the demangled symbol, " + ", the offset in decimal and, with `libName`,
// " (lib)". Lines of any other form are written unchanged.
void linuxLineLogRaw(std::ostream& os, const char* symbolLine, int libName);

class LogUtil
{
public:
    // 'YYMMDD-HH:MM:SS.mmm', milliseconds truncated.
    static std::string makeStampString(const boost::posix_time::ptime& time);
};

} // namespace zarvo
