/*
 * Wraps a pthread mutex of the adaptive kind, a glibc extension, behind the standard lockable
 * interface.
 */
#include "util/adaptive_mutex.h"

#include <system_error>

namespace zarvo {

AdaptiveMutex::AdaptiveMutex()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    // The attributes matter only during initialisation; destroying them does not affect the mutex.
    pthread_mutexattr_destroy(&attributes);
}

AdaptiveMutex::~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }

void AdaptiveMutex::lock()
{
    const int error = pthread_mutex_lock(&mutex_);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "AdaptiveMutex::lock");
}

// Any error, not just a busy mutex, counts as not acquired.
bool AdaptiveMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

void AdaptiveMutex::unlock() { pthread_mutex_unlock(&mutex_); }

} // namespace zarvo
