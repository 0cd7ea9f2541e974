#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/deadline_action.h"
#include "support/test_file_selection.h"
#include "support/thread_stacks.h"
#include "util/zarvo_io_service.h"

namespace {

// CTest ends a program after 300 s and tells nothing of where it hung; a
// little before that the program prints its threads' stacks and aborts.
// ZARVO_TEST_HANG_SECONDS moves the limit, for runs by hand.
std::chrono::milliseconds hangLimit()
{
    const char* seconds = std::getenv("ZARVO_TEST_HANG_SECONDS");
    return std::chrono::seconds(seconds ? std::atoi(seconds) : 280);
}

void reportHang()
{
    std::fprintf(stderr, "Still running after %lld s: the stacks of its threads follow\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(hangLimit()).count()));
    zarvo::test::printThreadStacks();
    std::abort();
}

} // namespace

int main(int argc, char** argv)
{
    // Month names, isprint and toupper must behave as in the C locale the
    // command-line client runs in.
    std::setlocale(LC_ALL, "C");
    // The hang report's thread runs from the start, so a death test's child
    // must start afresh rather than fork from a threaded process (which
    // ThreadSanitizer refuses).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string testFile = zarvo::test::takeTestFileArgument(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (!testFile.empty() && !zarvo::test::selectTestsOfFile(testFile)) {
        std::fprintf(stderr, "This program defines no test in %s\n", testFile.c_str());
        return 1;
    }
    zarvo::test::addEnvironmentsOfFile(testFile);
    const zarvo::DeadlineAction hangReport(hangLimit(), reportHang);
    const int status = RUN_ALL_TESTS();
    // A late answer from a test's peer may still be handled on the shared io
    // service; its workers stop before exit tears down the libraries they use.
    zarvo::ZarvoIoServiceSingleton::joinWorkers();
    return status;
}
