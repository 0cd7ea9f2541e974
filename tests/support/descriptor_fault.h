// The test side of the descriptor fault shim (descriptor_fault_shim.c):
// the environment that preloads it into a child process, and, inside that
// child, the calls that arm and disarm it and a count of the open
// descriptors, to find leaks; and the environments of its siblings that
// fail thread starts (thread_fault_shim.c) and memory mappings
// (map_fault_shim.c).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zarvo_test {

// The child's environment entries that preload the shim and make the
// n-th creation fail (every later one too when `andLater`).
std::vector<std::string> descriptorFaultEnvironment(long n, bool andLater);
// The same for the thread fault shim (thread_fault_shim.c): the n-th thread
// the child starts fails to start, counted from its first.
std::vector<std::string> threadFaultEnvironment(long n, bool andLater);
// The shim preloaded with nothing failing until the child arms it.
std::vector<std::string> armableThreadFaultEnvironment();
// Inside a child that preloads it: the n-th thread started from here on
// fails (every later one too when `andLater`), until the disarm; both do
// nothing without the shim.
void armThreadFault(long n, bool andLater);
void disarmThreadFault();
// Runs this test program again as a child with the thread fault shim
// preloaded unarmed, `marker`=1 in its environment and only the tests the
// filter names: its exit status (-1 when it did not exit), its output
// (standard output and error) in `output`.
int runSelfWithArmableThreadFault(const std::string& filter, const std::string& marker, bool detectLeaks,
                                  std::string& output);
// The same with the map fault shim (map_fault_shim.c) preloaded unarmed,
// and `marker` set to `value`.
int runSelfWithArmableMapFault(const std::string& filter, const std::string& marker, const std::string& value,
                               std::string& output);
// Inside a child that preloads it: the n-th anonymous mapping from here on
// fails, until the disarm, which returns how many were made or failed
// since; both do nothing without the shim (0 then).
void armMapFault(long n);
long disarmMapFault();

// Counting starts here; does nothing without the shim.
void armDescriptorFault();
// Counting ends here; the creations counted since arming (0 without the shim).
long disarmDescriptorFault();

// The descriptors this process holds.
size_t openDescriptors();
// What they lead to, one per line: "<number> <target>".
std::string describeOpenDescriptors();

} // namespace zarvo_test
