/*
 * Forks a child that turns into gdb and attaches to this very process, while the parent polls for
 * its end and kills it after a minute.
 */
#include "support/thread_stacks.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace zarvo {
namespace test {

void printThreadStacks()
{
    // Distributions that restrict ptrace to ancestors let the child attach only by leave.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    // Taken before the fork: in the child, getpid would name the child itself.
    const std::string pid = std::to_string(::getpid());
    // Brings output that is still buffered out ahead of the stacks.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execlp("gdb", "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr);
        // Reached only when execlp failed, as a successful one never returns.
        static const char missing[] = "gdb is not installed: no thread stacks\n";
        (void)!::write(STDERR_FILENO, missing, sizeof missing - 1);
        ::_exit(127);
    }
    if (child < 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int status = 0;
    // WNOHANG keeps the deadline in force, which a blocking wait would not; an error from waitpid
    // ends the loop as well.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace test
} // namespace zarvo
