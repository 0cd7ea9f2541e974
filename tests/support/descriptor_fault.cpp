#include "support/descriptor_fault.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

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

std::string describeOpenDescriptors()
{
    DIR* directory = opendir("/proc/self/fd");
    if (!directory)
        return "";
    std::string described;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(directory))
            continue;
        char target[512] = {};
        const ssize_t length =
            readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target - 1);
        described += std::string(entry->d_name) + " " + (length > 0 ? std::string(target, size_t(length)) : "?") + "\n";
    }
    closedir(directory);
    return described;
}

size_t openDescriptors()
{
    const std::string described = describeOpenDescriptors();
    return size_t(std::count(described.begin(), described.end(), '\n'));
}

} // namespace zarvo_test
