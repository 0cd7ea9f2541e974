#include "app/quennic/quennic_output.h"

#include "app/client/api/zarvo_client_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

namespace zarvo {
namespace quennic {

namespace {
std::mutex stdoutMutex_;
}

void syncLog(const std::string& text, bool quiet)
{
    if (quiet)
        return;
    std::lock_guard<std::mutex> lock(stdoutMutex_);
    std::cout << text << std::endl;
}

void holdClosedOutputDescriptors()
{
    for (const int descriptor : {STDOUT_FILENO, STDERR_FILENO})
    {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Opened for reading only, so that every write to it still fails with EBADF.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0 && null != descriptor)
        {
            ::dup2(null, descriptor);
            ::close(null);
        }
    }
}

namespace {

// Why writes to standard output fail, as far as it can still be told: the
// stream keeps only that a write failed, not the error. A zero-length write
// touches no data (and raises no SIGPIPE), but fails as a real one would on
// a closed descriptor or a full device.
int outputError()
{
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY)
        return EBADF;
    return ::write(STDOUT_FILENO, "", 0) == -1 ? errno : 0;
}

} // namespace

int exitCodeAfterFlushingOutput(int code)
{
    std::cout.flush();
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout) && !std::cout.bad())
        return code;
    const int error = flushed ? outputError() : errno;
    if (error == EPIPE)
        return code;
    std::cerr << "quennic_app: could not write to standard output"
              << (error ? std::string(": ") + std::strerror(error) : std::string()) << std::endl;
    return 1;
}

void hardExit(int code)
{
    const int exitCode = exitCodeAfterFlushingOutput(code);
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(exitCode);
}

void die(const std::string& message)
{
    std::cerr << message << std::endl;
    hardExit(1);
}

const char* const noMoreThreadsMessage =
    "quennic_app: could not start a thread; the system allows this process no more threads";

std::thread startThreadOrDie(std::function<void()> body, const char* message)
{
    try
    {
        return std::thread(std::move(body));
    }
    catch (const std::exception&)
    {
        die(message);
    }
}

void reportStatus(const std::string& call, int status)
{
    std::cerr << call << " failed: " << status << " (" << zarvoStatusStr(static_cast<zarvo_status>(status)) << ")"
              << std::endl;
}

void sleepMs(long long milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

long long steadyMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace quennic
} // namespace zarvo
