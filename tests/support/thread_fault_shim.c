/*
 * Makes a program run out of threads on demand, for fault-injection loops:
 * preloaded (LD_PRELOAD) into a child process, it counts the threads the
 * program starts, from its first one on, and makes the start of one fail
 * with EAGAIN, as the system does at its limit of threads.
 *
 * ZARVO_THREAD_FAULT=<n>   the n-th start (counted from 0) fails;
 * ZARVO_THREAD_FAULT=<n>+  the n-th and every later one fail, as when the
 *                          limit is reached and stays reached.
 *
 * A program can also aim at one step of its own: it looks up
 * zarvo_thread_fault_arm with dlsym and calls it with n and whether later
 * starts fail too, which counts from there on; zarvo_thread_fault_disarm
 * lets every later start through again.
 *
 * Plain C on the C library only, built without sanitizers: it runs inside
 * sanitized programs, before their runtimes, whose own thread start it
 * passes the call on to.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdatomic.h>
#include <unistd.h>

#include "fault_shim_setting.h"

static atomic_long started;
static struct FaultSetting setting = {-1, 0};

__attribute__((constructor)) static void readSetting(void)
{
    setting = readFaultSetting("ZARVO_THREAD_FAULT");
}

__attribute__((visibility("default"))) void zarvo_thread_fault_arm(long n, int andLater)
{
    struct FaultSetting armed = {n, andLater};
    setting = armed;
    atomic_store(&started, 0);
}

__attribute__((visibility("default"))) void zarvo_thread_fault_disarm(void)
{
    struct FaultSetting none = {-1, 0};
    setting = none;
}

/* The first failure says so on standard error, with where it came from. */
static void tell(void)
{
    static atomic_int told;
    static const char text[] = "thread fault: failing a thread start\n";
    void* frames[24];
    if (atomic_exchange(&told, 1))
        return;
    write(2, text, sizeof text - 1);
    backtrace_symbols_fd(frames, backtrace(frames, 24), 2);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument)
{
    static __typeof__(&pthread_create) real;
    if (!real)
        real = (__typeof__(&pthread_create))dlsym(RTLD_NEXT, "pthread_create");
    if (faultFails(&setting, atomic_fetch_add(&started, 1))) {
        tell();
        return EAGAIN;
    }
    return real(thread, attributes, body, argument);
}
