/*
 * Turns SIGINT and SIGUSR2 into ordinary calls on one detached thread, which loops in sigwait and
 * passes each signal to handle. The signals must be blocked before that thread and others start.
 * Other threads steer the reaction through atomic flags: a running tunnel watch consumes a SIGINT
 * first, and otherwise the nice-exit flag decides between ending at once and cleaning up.
 */
#include "app/quennic/signal_watcher.h"

#include "app/client/api/zarvo_client_api.h"
#include "app/quennic/quennic_output.h"
#include "base/zarvothreadcache.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

namespace zarvo {
namespace quennic {

namespace {

std::atomic<bool> niceExit_{false};
std::atomic<bool> tunnelWatch_{false};
std::atomic<bool> tunnelSigCaught_{false};
// Touched only by the watcher thread.
int exitCount_ = 0;
bool shutdownThreadStarted_ = false;

// Blocking and waiting share this set, since sigwait needs the signals it waits for to be blocked.
sigset_t watchedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR2);
    return set;
}

// Runs on its own thread so that the watcher can return to sigwait and take a second SIGINT while
// the shutdown is still going on.
void cleanUpAndExit()
{
    zarvoShutdown();
    std::cerr << "Cleanup done. Exiting" << std::endl;
    hardExit(1);
}

void handleInterrupt()
{
    if (!niceExit_)
    {
        std::cerr << "Exit in signal handler: SIGINT. No --nice_exit argument -> no cleanup" << std::endl;
        hardExit(1);
    }
    if (exitCount_ > 0)
    {
        std::cerr << "exit count > 0 so making a hard exit" << std::endl;
        hardExit(1);
    }
    // Marks the first SIGINT as taken; from now on another one ends the process without waiting
    // for the clean-up.
    exitCount_ = 1;
    std::cerr << "Exit in signal handler: SIGINT." << std::endl;
    std::cerr << "Cleanup nicely (since --nice_exit was specified)" << std::endl;
    if (!shutdownThreadStarted_)
    {
        shutdownThreadStarted_ = true;
        startThreadOrDie(cleanUpAndExit, "Could not start the clean-up thread: exiting without cleanup").detach();
    }
}

void watch()
{
    const sigset_t set = watchedSignals();
    for (;;)
    {
        int signal = 0;
        // A non-zero result means no signal was delivered, so the loop just waits again.
        if (sigwait(&set, &signal) == 0)
            SignalWatcher::handle(signal);
    }
}

} // namespace

void SignalWatcher::blockSignals()
{
    const sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SignalWatcher::start()
{
    static std::once_flag started;
    std::call_once(started, [] { startThreadOrDie(watch).detach(); });
}

void SignalWatcher::setNiceExit(bool enabled) { niceExit_ = enabled; }

bool SignalWatcher::niceExit() { return niceExit_; }

void SignalWatcher::beginTunnelWatch()
{
    // Cleared before the watch is armed: in the other order, a SIGINT arriving between the two
    // stores would be forgotten.
    tunnelSigCaught_ = false;
    tunnelWatch_ = true;
}

bool SignalWatcher::tunnelSignalCaught() { return tunnelSigCaught_; }

// Leaves the caught flag alone, so it can still be read after the watch ends.
void SignalWatcher::endTunnelWatch() { tunnelWatch_ = false; }

void SignalWatcher::handle(int signal)
{
    if (signal == SIGUSR2)
    {
        std::cerr << "== BEGIN SIGNAL USR2 HANDLER =============================" << std::endl;
        std::cerr << ZarvoThreadCachePrint() << std::endl;
        std::cerr << "==== END SIGNAL USR2 HANDLER =============================" << std::endl;
        return;
    }
    if (signal != SIGINT)
        return;
    // The tunnel watch takes one SIGINT; the next goes to the normal handling.
    if (tunnelWatch_.exchange(false))
    {
        std::cout << "Caught signal in tunnel signal handler: SIGINT." << std::endl;
        tunnelSigCaught_ = true;
        return;
    }
    handleInterrupt();
}

} // namespace quennic
} // namespace zarvo
