// Output helpers shared by every mode of the command-line client.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace zarvo {
namespace quennic {

// Unless quiet, writes the text and a newline to standard output as one
// whole line, also when several threads log at once.
void syncLog(const std::string& text, bool quiet = false);

// Makes a closed standard output or error descriptor refer to something that
// fails every write, as the closed one did, so that no file the process
// opens later takes its number and receives the program's output.
void holdClosedOutputDescriptors();

// Flushes standard output and returns the exit code: `code`, or 1 after a
// line on standard error when a write to standard output failed (a full
// disk, a closed descriptor, an I/O error), as the standard tools do. A
// closed pipe is SIGPIPE's to end the process; where that signal is
// ignored, its failed write is not reported either.
int exitCodeAfterFlushingOutput(int code);

// Flushes standard output and error and ends the process at once (with
// exitCodeAfterFlushingOutput's code). Library
// threads may still run, so static destructors must not.
[[noreturn]] void hardExit(int code);

// Writes the message and a newline to standard error, then hardExit(1).
[[noreturn]] void die(const std::string& message);

// The line a mode ends with when the system starts no more threads.
extern const char* const noMoreThreadsMessage;

// Starts a thread that runs the body. No mode can go on with part of its
// threads, so when the system starts no more, dies with the message.
std::thread startThreadOrDie(std::function<void()> body, const char* message = noMoreThreadsMessage);

// Writes "<call> failed: <status> (<status text>)" and a newline to
// standard error: what a user can look up when a C API call fails.
void reportStatus(const std::string& call, int status);

// Sleeps that long; not at all for 0 or less.
void sleepMs(long long milliseconds);

// Whole milliseconds of the steady clock, for the modes that time calls.
long long steadyMilliseconds();

} // namespace quennic
} // namespace zarvo
