/*
 * Makes a program run out of descriptors on demand, for fault-injection
 * loops: preloaded (LD_PRELOAD) into a child process, it counts the calls
 * that create a descriptor (sockets, accepted connections, eventfd,
 * timerfd, epoll, pipes, opened files) and makes one of them fail with
 * EMFILE, as the kernel does at the descriptor limit.
 *
 * ZARVO_DESCRIPTOR_FAULT=<n>   the n-th creation (counted from 0) fails;
 * ZARVO_DESCRIPTOR_FAULT=<n>+  the n-th and every later one fail, as when
 *                              the limit is reached and stays reached.
 *
 * Nothing is counted until the program arms the shim, so that its start-up
 * is left alone and n counts from the step under test (a connect, say):
 * the program looks up zarvo_descriptor_fault_arm with dlsym and calls it
 * when that step begins, and zarvo_descriptor_fault_disarm when it ends,
 * which returns how many creations were counted. Without the shim the
 * lookup finds nothing and the program runs as usual; without the variable
 * the shim only counts.
 *
 * Plain C on the C library only, built without sanitizers: it runs inside
 * sanitized programs, before and beside their runtimes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "fault_shim_setting.h"

static atomic_int armed;
static atomic_long counted;
static struct FaultSetting setting = {-1, 0};

__attribute__((constructor)) static void readSetting(void)
{
    setting = readFaultSetting("ZARVO_DESCRIPTOR_FAULT");
}

__attribute__((visibility("default"))) void zarvo_descriptor_fault_arm(void)
{
    atomic_store(&counted, 0);
    atomic_store(&armed, 1);
}

__attribute__((visibility("default"))) long zarvo_descriptor_fault_disarm(void)
{
    atomic_store(&armed, 0);
    return atomic_load(&counted);
}

/* The sanitizer runtimes make descriptors of their own (UBSan's vptr check
 * probes memory through a pipe, and calls the vtable invalid when it gets
 * none): they are neither counted nor failed. */
static int fromSanitizer(const void* caller)
{
    Dl_info info;
    if (!dladdr(caller, &info) || !info.dli_fname)
        return 0;
    return strstr(info.dli_fname, "/libasan.") || strstr(info.dli_fname, "/libubsan.") ||
           strstr(info.dli_fname, "/libtsan.") || strstr(info.dli_fname, "/liblsan.");
}

/* The first failure names the call and where it came from on standard error. */
static void tell(const char* name)
{
    static atomic_int told;
    if (atomic_exchange(&told, 1))
        return;
    static const char head[] = "descriptor fault: failing ";
    void* frames[24];
    write(2, head, sizeof head - 1);
    write(2, name, strlen(name));
    write(2, "\n", 1);
    backtrace_symbols_fd(frames, backtrace(frames, 24), 2);
}

/* True when this creation, called from `caller`, is to fail; errno is then
 * EMFILE. */
static int failsNow(const char* name, const void* caller)
{
    if (!atomic_load(&armed) || fromSanitizer(caller))
        return 0;
    if (!faultFails(&setting, atomic_fetch_add(&counted, 1)))
        return 0;
    tell(name);
    errno = EMFILE;
    return 1;
}

/* Within an interposed function: whether the call that entered it fails. */
#define FAILS_NOW failsNow(__func__, __builtin_return_address(0))

static void* next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

/* The C library's function of that name, found once. */
#define REAL(name)                                                                                                     \
    static __typeof__(&name) real;                                                                                     \
    if (!real)                                                                                                         \
        real = (__typeof__(&name))next(#name)

int socket(int domain, int type, int protocol)
{
    REAL(socket);
    return FAILS_NOW ? -1 : real(domain, type, protocol);
}

int socketpair(int domain, int type, int protocol, int fds[2])
{
    REAL(socketpair);
    return FAILS_NOW ? -1 : real(domain, type, protocol, fds);
}

int accept(int fd, struct sockaddr* address, socklen_t* length)
{
    REAL(accept);
    return FAILS_NOW ? -1 : real(fd, address, length);
}

int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags)
{
    REAL(accept4);
    return FAILS_NOW ? -1 : real(fd, address, length, flags);
}

int eventfd(unsigned int initial, int flags)
{
    REAL(eventfd);
    return FAILS_NOW ? -1 : real(initial, flags);
}

int timerfd_create(int clock, int flags)
{
    REAL(timerfd_create);
    return FAILS_NOW ? -1 : real(clock, flags);
}

int epoll_create(int size)
{
    REAL(epoll_create);
    return FAILS_NOW ? -1 : real(size);
}

int epoll_create1(int flags)
{
    REAL(epoll_create1);
    return FAILS_NOW ? -1 : real(flags);
}

int pipe(int fds[2])
{
    REAL(pipe);
    return FAILS_NOW ? -1 : real(fds);
}

int pipe2(int fds[2], int flags)
{
    REAL(pipe2);
    return FAILS_NOW ? -1 : real(fds, flags);
}

/* The mode argument is there only when a file may be created. */
static mode_t modeOf(int flags, va_list arguments)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

/* open and openat alike, as the C library's openat. */
static int openAt(const char* name, const void* caller, int directory, const char* path, int flags, mode_t mode)
{
    REAL(openat);
    return failsNow(name, caller) ? -1 : real(directory, path, flags, mode);
}

/* The directory parameter of openat, spelled inside the macro's arguments. */
#define DIRECTORY_PARAMETER int directory,

#define OPEN(name, directoryParameter, directory)                                                                      \
    int name(directoryParameter const char* path, int flags, ...)                                                      \
    {                                                                                                                  \
        va_list arguments;                                                                                             \
        va_start(arguments, flags);                                                                                    \
        const mode_t mode = modeOf(flags, arguments);                                                                  \
        va_end(arguments);                                                                                             \
        return openAt(__func__, __builtin_return_address(0), directory, path, flags, mode);                            \
    }

#define FOPEN(name)                                                                                                    \
    FILE* name(const char* path, const char* mode)                                                                     \
    {                                                                                                                  \
        REAL(name);                                                                                                    \
        return FAILS_NOW ? NULL : real(path, mode);                                                                    \
    }

OPEN(open, , AT_FDCWD)
OPEN(open64, , AT_FDCWD)
OPEN(openat, DIRECTORY_PARAMETER, directory)
OPEN(openat64, DIRECTORY_PARAMETER, directory)
FOPEN(fopen)
FOPEN(fopen64)
