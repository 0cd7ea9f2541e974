/*
 * Makes a program's anonymous memory mappings fail on demand, for
 * fault-injection loops: preloaded (LD_PRELOAD) into a child process, it
 * counts the calls to mmap that map anonymous memory and makes one of them
 * fail with ENOMEM, as the kernel does when memory or mappings run out.
 * Only calls through the C library's symbol are seen: the client library's
 * own mappings (util/mapped_pages.cpp). The C library's allocator, the
 * loader and the sanitizer runtimes map without it.
 *
 * Nothing is counted until the program arms the shim: it looks up
 * zarvo_map_fault_arm with dlsym and calls it with n (counted from 0) when
 * the step under test begins, and zarvo_map_fault_disarm when it ends,
 * which returns how many mappings were counted. Without the shim the lookup
 * finds nothing and the program runs as usual.
 *
 * Plain C on the C library only, built without sanitizers: it runs inside
 * sanitized programs, before and beside their runtimes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <sys/mman.h>

#include "fault_shim_setting.h"

static atomic_long counted;
static atomic_long failAt = -1;

__attribute__((visibility("default"))) void zarvo_map_fault_arm(long n)
{
    atomic_store(&counted, 0);
    atomic_store(&failAt, n);
}

__attribute__((visibility("default"))) long zarvo_map_fault_disarm(void)
{
    atomic_store(&failAt, -1);
    return atomic_load(&counted);
}

void* mmap(void* address, size_t length, int protection, int flags, int descriptor, off_t offset)
{
    static __typeof__(&mmap) real;
    if (!real)
        real = (__typeof__(&mmap))dlsym(RTLD_NEXT, "mmap");
    if ((flags & MAP_ANONYMOUS) && atomic_load(&failAt) >= 0) {
        struct FaultSetting setting = {atomic_load(&failAt), 0};
        if (faultFails(&setting, atomic_fetch_add(&counted, 1))) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
    }
    return real(address, length, protection, flags, descriptor, offset);
}
