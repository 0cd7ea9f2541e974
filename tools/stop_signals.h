// How the programs beside the client stop: SIGINT and SIGTERM are taken by
// sigwait on the main thread, never by a handler, so that what follows may
// shut threads down, print and free.
#pragma once

#include <signal.h>

namespace zarvo_tools {

// Blocks both in the calling thread. Called before any other thread starts,
// so that every thread inherits the mask and leaves them to sigwait.
inline sigset_t blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// Waits for one of the blocked stop signals; its number.
inline int waitForStopSignal(const sigset_t& stopSignals)
{
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return signal;
}

} // namespace zarvo_tools
