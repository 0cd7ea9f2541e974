// Where a hung test program stands: the stacks of all its threads, written
// to standard error by gdb attached from a child process.
#pragma once

namespace zarvo {
namespace test {

// Returns when gdb has finished, or after a minute; says so when gdb is missing.
void printThreadStacks();

} // namespace test
} // namespace zarvo
