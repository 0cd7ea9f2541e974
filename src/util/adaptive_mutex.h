// A mutex for critical sections of a few microseconds that many threads
// enter at a high rate: a thread that finds it taken spins briefly before it
// sleeps, since its holder is about to leave. Sleeping and being woken again
// costs far more than such a section, above all on a virtual machine, where
// each wake-up of a halted processor is a trip through the hypervisor.
// Lockable like std::mutex, without its use with std::condition_variable.
#pragma once

#include <pthread.h>

namespace zarvo {

class AdaptiveMutex
{
public:
    AdaptiveMutex();
    ~AdaptiveMutex();
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    pthread_mutex_t mutex_;
};

} // namespace zarvo
