/*
 * Builds the environments that preload a fault shim, runs this program again under one, and
 * reaches the shim's arm and disarm functions from inside the child. Those functions are looked up
 * by name at each call, so nothing here links against a shim, and without one the calls do nothing
 * or return 0. Open descriptors are read from /proc/self/fd.
 */
#include "support/descriptor_fault.h"

#include "support/test_util.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace zarvo_test {

namespace {

// Searches the libraries loaded in the process, preloaded ones included, and gives null when none
// has the name. The cast checks nothing, so Function has to match the shim's C signature.
template <typename Function>
Function shimFunction(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

// The shim comes first, before a sanitizer runtime, so that it sees the
// runtime's own calls (and leaves them alone: descriptor_fault_shim.c).
std::vector<std::string> preloaded(const char* shim)
{
    // AddressSanitizer otherwise stops the program at start-up when its runtime is not first in
    // the library list.
    return {std::string("LD_PRELOAD=") + shim, "ASAN_OPTIONS=verify_asan_link_order=0"};
}

std::vector<std::string> preloadedShim(const char* shim, const char* variable, long n, bool andLater)
{
    std::vector<std::string> environment = preloaded(shim);
    // For n = 3 the value is "3", or "3+" when the later ones are to fail too.
    environment.push_back(std::string(variable) + "=" + std::to_string(n) + (andLater ? "+" : ""));
    return environment;
}

// This program again, with the shim preloaded unarmed, `marker`=`value` and
// only the tests the filter names.
int runSelfWithShim(const char* shim, const std::string& filter, const std::string& marker,
                    const std::string& value, bool detectLeaks, std::string& output)
{
    std::string command;
    for (const std::string& entry : preloaded(shim)) {
        const bool asanOptions = entry.rfind("ASAN_OPTIONS=", 0) == 0;
        // Sanitizer options are joined by colons, so the leak setting has to extend the same
        // entry: ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0. A second assignment of the
        // variable would replace the first.
        command += entry + (asanOptions && !detectLeaks ? ":detect_leaks=0 " : " ");
    }
    // Assignments in front of a shell command apply to that command alone, so this process's own
    // environment stays unchanged.
    command += marker + "=" + value + " " + zarvo::selfPath() + " --gtest_filter=" + filter + " 2>&1";
    return zarvo::runCommand(command, &output);
}

} // namespace

std::vector<std::string> descriptorFaultEnvironment(long n, bool andLater)
{
    return preloadedShim(ZARVO_DESCRIPTOR_FAULT_SHIM, "ZARVO_DESCRIPTOR_FAULT", n, andLater);
}

std::vector<std::string> threadFaultEnvironment(long n, bool andLater)
{
    return preloadedShim(ZARVO_THREAD_FAULT_SHIM, "ZARVO_THREAD_FAULT", n, andLater);
}

std::vector<std::string> armableThreadFaultEnvironment() { return preloaded(ZARVO_THREAD_FAULT_SHIM); }

int runSelfWithArmableThreadFault(const std::string& filter, const std::string& marker, bool detectLeaks,
                                  std::string& output)
{
    return runSelfWithShim(ZARVO_THREAD_FAULT_SHIM, filter, marker, "1", detectLeaks, output);
}

int runSelfWithArmableMapFault(const std::string& filter, const std::string& marker, const std::string& value,
                               std::string& output)
{
    const bool detectLeaks = true;
    return runSelfWithShim(ZARVO_MAP_FAULT_SHIM, filter, marker, value, detectLeaks, output);
}

void armMapFault(long n)
{
    if (const auto arm = shimFunction<void (*)(long)>("zarvo_map_fault_arm"))
        arm(n);
}

long disarmMapFault()
{
    const auto disarm = shimFunction<long (*)()>("zarvo_map_fault_disarm");
    return disarm ? disarm() : 0;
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

void armThreadFault(long n, bool andLater)
{
    if (const auto arm = shimFunction<void (*)(long, int)>("zarvo_thread_fault_arm"))
        arm(n, andLater ? 1 : 0);
}

void disarmThreadFault()
{
    if (const auto disarm = shimFunction<void (*)()>("zarvo_thread_fault_disarm"))
        disarm();
}

std::string describeOpenDescriptors()
{
    // Opening the directory takes a descriptor itself, so at the descriptor limit it fails; the
    // text is then empty and openDescriptors() gives 0.
    DIR* directory = opendir("/proc/self/fd");
    if (!directory)
        return "";
    std::string described;
    while (const dirent* entry = readdir(directory)) {
        // Leaves out "." and ".." and the descriptor that this listing holds, which would
        // otherwise add one to the count.
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(directory))
            continue;
        char target[512] = {};
        // readlink adds no terminator, so the returned length bounds the text. Targets are cut at
        // 511 bytes, and one that cannot be read shows as "?".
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
