#include "support/descriptor_fault.h"

#include <dirent.h>
#include <dlfcn.h>

namespace zarvo_test {

namespace {

template <typename Function>
Function shimFunction(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

} // namespace

std::vector<std::string> descriptorFaultEnvironment(long n, bool andLater)
{
    // The shim comes first, before a sanitizer runtime, so that it sees the
    // runtime's own calls, and leaves them alone (descriptor_fault_shim.c).
    return {std::string("LD_PRELOAD=") + ZARVO_DESCRIPTOR_FAULT_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
            "ZARVO_DESCRIPTOR_FAULT=" + std::to_string(n) + (andLater ? "+" : "")};
}

void armDescriptorFault()
{
    if (const auto arm = shimFunction<void (*)()>("zarvo_descriptor_fault_arm"))
        arm();
}

long disarmDescriptorFault()
{
    const auto disarm = shimFunction<long (*)()>("zarvo_descriptor_fault_disarm");
    return disarm ? disarm() : 0;
}

size_t openDescriptors()
{
    DIR* directory = opendir("/proc/self/fd");
    if (!directory)
        return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(directory);
    // The directory's own descriptor is not the program's.
    return count - 1;
}

} // namespace zarvo_test
