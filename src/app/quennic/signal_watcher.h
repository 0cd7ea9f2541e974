// Process-wide handling of SIGINT and SIGUSR2 for the command-line client.
// Both signals are blocked in every thread and taken by one watcher thread
// with sigwait, so the reactions may print, allocate and start threads: a
// handler running inside another thread's stdio or allocator lock could not.
#pragma once

namespace zarvo {
namespace quennic {

class SignalWatcher
{
public:
    // Blocks SIGINT and SIGUSR2 in the calling thread; call before any other
    // thread exists so that every later thread inherits the mask.
    static void blockSignals();
    // Starts the watcher thread once per process; without a thread to
    // start, the process ends with noMoreThreadsMessage.
    static void start();

    // With nice exit, the first SIGINT shuts the library down on a clean-up
    // thread instead of ending the process at once.
    static void setNiceExit(bool enabled);
    static bool niceExit();

    // While a tunnel watch runs, the first SIGINT only ends the watch.
    static void beginTunnelWatch();
    static bool tunnelSignalCaught();
    static void endTunnelWatch();

    // The reaction to one signal, as the watcher thread runs it.
    static void handle(int signal);
};

} // namespace quennic
} // namespace zarvo
