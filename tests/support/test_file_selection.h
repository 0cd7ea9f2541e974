// The tests of one folder share a program; CTest runs it once per test file
// with --zarvo_test_file=<path below tests/>, so that each file's tests still
// run on their own, in a process of their own, as one CTest test.
#pragma once

#include <string>

namespace zarvo::test {

// Removes --zarvo_test_file=<path> from the arguments and returns the path,
// or "" when it is not there (a program run by hand runs all its tests).
std::string takeTestFileArgument(int& argc, char** argv);

// Narrows GoogleTest's filter to the tests defined in `path`, keeping what
// the filter (--gtest_filter or GTEST_FILTER) already left out out. Returns
// false when the program defines no test in `path` at all: a misspelt path
// must fail rather than pass with nothing run.
bool selectTestsOfFile(const std::string& path);

} // namespace zarvo::test
