// The tests of one folder share a program; CTest runs it once per test file
// with --zarvo_test_file=<path below tests/>, so that each file's tests still
// run on their own, in a process of their own, as one CTest test.
#pragma once

#include <gtest/gtest.h>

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

// Keeps `environment` (owned from here on) for the tests of `file`, the
// caller's __FILE__: GoogleTest sets a global environment up before every
// test of its program, so a file whose tests need one (a configuration read,
// a private hosts file) registers it here and still shares its folder's
// program. Returns true, for ZARVO_TEST_FILE_ENVIRONMENT.
bool registerFileEnvironment(const char* file, ::testing::Environment* environment);

// Hands GoogleTest the environments registered for the file at `path`, or
// every file's when path is "" (a program run by hand), and drops the rest.
void addEnvironmentsOfFile(const std::string& path);

} // namespace zarvo::test

#define ZARVO_TEST_CONCATENATED(a, b) a##b
#define ZARVO_TEST_UNIQUE_NAME(prefix, counter) ZARVO_TEST_CONCATENATED(prefix, counter)
// At file scope in a test file: sets `environment` up before this file's
// tests. A counter names it, since the files of a folder compile together.
#define ZARVO_TEST_FILE_ENVIRONMENT(environment)                                                                     \
    static const bool ZARVO_TEST_UNIQUE_NAME(zarvoTestFileEnvironment, __COUNTER__) =                               \
        ::zarvo::test::registerFileEnvironment(__FILE__, environment)
