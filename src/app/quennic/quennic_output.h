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

// Flushes standard output and error and ends the process at once. Library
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
